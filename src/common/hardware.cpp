/*
 * Turns a hardware record into JSON text and into a bus variant, and reads the variant back. The
 * JSON side goes through JsonWriter, with the firmware keys written by WriteDMIFields inside a
 * nested object. The bus side is positional: HardwareToVariant and HardwareFromVariant list the
 * members in the same order, which has to agree with kHardwareSignature. A new or moved field
 * therefore needs the signature, both functions, their counts and their indexes changed together.
 */
#include "common/hardware.h"

namespace tavrin {

void WriteDMIFields(tavrin::json::JsonWriter& j, const DMI& d) {
    j.Key("bios_vendor").String(d.BiosVendor);
    j.Key("bios_version").String(d.BiosVersion);
    j.Key("bios_date").String(d.BiosDate);
    j.Key("board_name").String(d.BoardName);
    j.Key("board_serial").String(d.BoardSerial);
    j.Key("board_vendor").String(d.BoardVendor);
    j.Key("board_version").String(d.BoardVersion);
    j.Key("product_name").String(d.ProductName);
    j.Key("product_family").String(d.ProductFamily);
    j.Key("product_serial").String(d.ProductSerial);
    j.Key("product_uuid").String(d.ProductUUID);
    j.Key("product_version").String(d.ProductVersion);
}

std::string Hardware::Bytes() const {
    tavrin::json::JsonWriter j;
    j.BeginObject();
    // This text is hashed, so renaming or reordering a key, here or in WriteDMIFields, changes the
    // digest.
    j.Key("id").String(ID);
    j.Key("hostname").String(Hostname);
    j.Key("username").String(Username);
    j.Key("os").String(OS);
    j.Key("cpu").String(CPU);
    j.Key("laptop").Bool(Laptop);
    j.Key("memory").Int(Memory);
    j.Key("disk_total").Int(DiskTotal);
    j.Key("network_cards").String(NetworkCardList);
    j.Key("disk_list").String(DiskList);
    j.Key("dmi").BeginObject();
    WriteDMIFields(j, DMI);
    j.EndObject();
    j.EndObject();
    return j.Take();
}

GVariant* HardwareToVariant(const Hardware& hw) {
    // Firmware texts may hold any bytes; a bus string that is not UTF-8 would make the bus
    // drop the connection, so such bytes travel as U+FFFD (the machine ID was computed from
    // the raw bytes before).
    auto s = [](const std::string& v) { return g_variant_new_take_string(g_strdup(tavrin::json::ToValidUtf8(v).c_str())); };
    const DMI& d = hw.DMI;
    GVariant* dmi[] = {s(d.BiosVendor),   s(d.BiosVersion),   s(d.BiosDate),    s(d.BoardName),
                       s(d.BoardSerial),  s(d.BoardVendor),   s(d.BoardVersion), s(d.ProductName),
                       s(d.ProductFamily), s(d.ProductSerial), s(d.ProductUUID), s(d.ProductVersion)};
    // The values start out floating and the tuple takes them over, so nothing is released here;
    // the same holds for `dmi` inside this tuple.
    GVariant* fields[] = {s(hw.ID),
                          s(hw.Hostname),
                          s(hw.Username),
                          s(hw.OS),
                          s(hw.CPU),
                          g_variant_new_boolean(hw.Laptop),
                          g_variant_new_int64(hw.Memory),
                          g_variant_new_int64(hw.DiskTotal),
                          s(hw.NetworkCardList),
                          s(hw.DiskList),
                          g_variant_new_tuple(dmi, 12)};
    return g_variant_new_tuple(fields, 11);
}

Result<Hardware> HardwareFromVariant(GVariant* v) {
    // This one check covers every child access below: after it, the indexes exist and have the
    // expected types.
    if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE(kHardwareSignature)))
        return Fail(std::string("hardware record has type ") + (v ? g_variant_get_type_string(v) : "none") +
                    ", want " + kHardwareSignature);
    Hardware hw;
    DMI& d = hw.DMI;
    // Positions 0 to 4 of the structure; `after` holds positions 8 and 9, and `dmi` the twelve
    // members of the nested structure at position 10.
    std::string* before[] = {&hw.ID, &hw.Hostname, &hw.Username, &hw.OS, &hw.CPU};
    std::string* after[] = {&hw.NetworkCardList, &hw.DiskList};
    std::string* dmi[] = {&d.BiosVendor,   &d.BiosVersion,  &d.BiosDate,      &d.BoardName,
                          &d.BoardSerial,  &d.BoardVendor,  &d.BoardVersion,  &d.ProductName,
                          &d.ProductFamily, &d.ProductSerial, &d.ProductUUID, &d.ProductVersion};
    auto str = [](GVariant* parent, gsize i) {
        // The child comes with a reference of its own, which the pointer drops on return; the text
        // is copied before that.
        GVariantPtr c(g_variant_get_child_value(parent, i));
        return std::string(g_variant_get_string(c.get(), nullptr));
    };
    for (gsize i = 0; i < 5; ++i) *before[i] = str(v, i);
    // GLib writes a whole gboolean, which is wider than a C++ bool, so hw.Laptop cannot be the
    // target itself.
    gboolean laptop = FALSE;
    gint64 memory = 0, disk_total = 0;
    g_variant_get_child(v, 5, "b", &laptop);
    g_variant_get_child(v, 6, "x", &memory);
    g_variant_get_child(v, 7, "x", &disk_total);
    hw.Laptop = laptop;
    hw.Memory = memory;
    hw.DiskTotal = disk_total;
    for (gsize i = 0; i < 2; ++i) *after[i] = str(v, 8 + i);
    GVariantPtr dv(g_variant_get_child_value(v, 10));
    for (gsize i = 0; i < 12; ++i) *dmi[i] = str(dv.get(), i);
    return hw;
}

}  // namespace tavrin
