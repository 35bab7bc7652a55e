/*
 * Turns the helper's reply into one JSON record and prints that record as labelled lines.
 * HardwareRecord checks the whole tuple type once, then takes the fields out by position.
 * PrintHardware works from the JSON alone, reading through Field and Number, which turn an absent
 * member into "" or 0 so that a placeholder can be shown. The disk and network lists arrive as
 * JSON text inside the reply and stay plain strings when they do not parse, so the printer handles
 * both forms.
 */
#include "ctl/hardware_lines.h"

#include <fmt/format.h>

namespace tavrin::ctl {

namespace {

// The child must be a string. The text belongs to the variant, so it is copied before the
// reference from g_variant_get_child_value is given back.
std::string Str(GVariant* tuple, gsize i) {
    GVariant* v = g_variant_get_child_value(tuple, i);
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
}

// The units run from largest to smallest and the first that fits wins: 1610612736 bytes is below 1
// TiB, so it prints as "1.5 GiB". Below 1 KiB the plain byte count is shown.
std::string Size(int64_t bytes) {
    static constexpr struct {
        const char* unit;
        int64_t size;
    } kUnits[] = {{"TiB", int64_t {1} << 40}, {"GiB", int64_t {1} << 30}, {"MiB", int64_t {1} << 20}, {"KiB", int64_t {1} << 10}};
    for (const auto& u : kUnits)
        if (bytes >= u.size) return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(u.size), u.unit);
    return fmt::format("{} bytes", bytes);
}

std::string OrUnknown(const std::string& s) { return s.empty() ? "(unknown)" : s; }

// Strings come back without their JSON quotes, other values as JSON text (5 gives "5"). A missing
// key and null both give "", which callers treat as not known.
std::string Field(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Also accepts a number held in a string. std::stoll reads the leading digits, so "512 kB" gives
// 512; text without a number, or one too large, throws and becomes 0. Callers can't tell 0 from
// missing.
int64_t Number(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        try {
            return std::stoll(it->get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

// Empty parts are skipped before the space is added, so a missing field leaves no double space:
// "A", "", "B" gives "A B".
std::string Join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out.empty() ? "(unknown)" : out;
}

// The lists come as JSON text; keep the text when it does not parse.
Json ListOrText(const std::string& text) {
    // With false as the third argument a parse error gives a discarded value instead of an
    // exception.
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return text;
    // A JSON null counts as an empty list, so the network line says that no cards were found.
    if (v.is_null()) return Json::array();
    return v;
}

}  // namespace

std::optional<Json> HardwareRecord(GVariant* reply) {
    // The positional reads below rely on this exact type; a null reply is turned away here too.
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("((sssssbxxss(ssssssssssss)))"))) return std::nullopt;
    GVariant* r = g_variant_get_child_value(reply, 0);
    GVariant* laptop = g_variant_get_child_value(r, 5);
    GVariant* mem = g_variant_get_child_value(r, 6);
    GVariant* disk = g_variant_get_child_value(r, 7);
    GVariant* dmi = g_variant_get_child_value(r, 10);
    // The order must match the twelve strings of the inner tuple. All have the same type, so a
    // swapped name would pass the type check and mislabel values.
    static constexpr const char* kDmi[] = {"bios_vendor",   "bios_version",   "bios_date",     "board_name",
                                           "board_serial",  "board_vendor",   "board_version", "product_name",
                                           "product_family", "product_serial", "product_uuid", "product_version"};
    Json d = Json::object();
    for (gsize i = 0; i < 12; ++i) d[kDmi[i]] = Str(dmi, i);
    Json rec {{"id", Str(r, 0)},
              {"hostname", Str(r, 1)},
              {"username", Str(r, 2)},
              {"os", Str(r, 3)},
              {"cpu", Str(r, 4)},
              {"laptop", static_cast<bool>(g_variant_get_boolean(laptop))},
              {"memory_kib", g_variant_get_int64(mem)},
              {"disk_total_kib", g_variant_get_int64(disk)},
              {"network_cards", ListOrText(Str(r, 8))},
              {"disks", ListOrText(Str(r, 9))},
              {"dmi", std::move(d)}};
    // Each child read above holds its own reference. The record has copies of everything by now,
    // so nothing in it points into the reply.
    for (GVariant* v : {laptop, mem, disk, dmi, r}) g_variant_unref(v);
    return rec;
}

// Expects a record with the keys HardwareRecord writes: "disks", "network_cards" and "dmi" are
// read with [] on a const object, which does not add a missing key.
void PrintHardware(const Output& out, const Json& rec) {
    // Values pass through Readable in these two helpers, so control characters can't break the
    // layout or reach the terminal.
    auto line = [&](const std::string& label, const std::string& value) { out.Line(label, Readable(value)); };
    auto more = [&](const std::string& value) { out.More(Readable(value)); };
    line("machine ID", OrUnknown(Field(rec, "id")));
    line("host name", OrUnknown(Field(rec, "hostname")));
    if (!Field(rec, "username").empty()) line("user", Field(rec, "username"));
    line("system", OrUnknown(Field(rec, "os")));
    line("kind", rec.value("laptop", false) ? "laptop" : "desktop or server");
    line("CPU", OrUnknown(Field(rec, "cpu")));
    const int64_t mem = Number(rec, "memory_kib");
    // The record counts in KiB and Size in bytes: 16777216 KiB becomes "16.0 GiB".
    line("memory", mem ? Size(mem * 1024) : "(unknown)");

    const int64_t disk_total = Number(rec, "disk_total_kib");
    line("disks", disk_total ? Size(disk_total * 1024) + " in all" : "(none found)");
    const Json& disks = rec["disks"];
    if (disks.is_string()) more(disks.get<std::string>());
    if (disks.is_array())
        for (const Json& d : disks) {
            if (!d.is_object()) continue;
            // Drops padding spaces at both ends, so a model made only of spaces ends up as "(no
            // model)".
            std::string model = Field(d, "Model");
            while (!model.empty() && model.back() == ' ') model.pop_back();
            while (!model.empty() && model.front() == ' ') model.erase(0, 1);
            std::string text = fmt::format("{}, {}, {}", Field(d, "Name").empty() ? "?" : Field(d, "Name"),
                                           model.empty() ? "(no model)" : model, Size(Number(d, "Size")));
            if (!Field(d, "Serial").empty()) text += ", serial " + Field(d, "Serial");
            if (d.value("RootMounted", false)) text += ", holds the root file system";
            more(text);
        }

    const Json& nets = rec["network_cards"];
    if (nets.is_string()) line("network", nets.get<std::string>());
    else if (nets.is_array() && nets.empty()) line("network", "(no cards found)");
    else if (nets.is_array()) {
        // Follows what has been printed, not the index, so a skipped entry does not use up the
        // "network" label.
        bool first = true;
        for (const Json& n : nets) {
            if (!n.is_object()) continue;
            std::string slot = Field(n, "Slot").empty() ? "?" : Field(n, "Slot");
            // std::toupper is undefined for negative values, which a plain char may hold; hence
            // the cast.
            for (char& c : slot) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::string text =
                fmt::format("{}, {} ({})", Field(n, "Name").empty() ? "(unnamed card)" : Field(n, "Name"),
                            Field(n, "Address").empty() ? "no address" : Field(n, "Address"), slot);
            if (first) line("network", text);
            else more(text);
            first = false;
        }
    }

    const Json& dmi = rec["dmi"];
    auto f = [&](const char* key) { return Field(dmi, key); };
    auto with = [](const char* word, const std::string& v) { return v.empty() ? std::string() : fmt::format("{} {}", word, v); };
    line("product", Join({f("product_name"), f("product_version"),
                          f("product_family").empty() ? "" : "(" + f("product_family") + ")"}));
    // Without this test Join would print "(unknown)" on a line of its own when both values are
    // empty.
    if (!f("product_serial").empty() || !f("product_uuid").empty())
        more(Join({with("serial", f("product_serial")), with("UUID", f("product_uuid"))}));
    line("board", Join({f("board_vendor"), f("board_name"), f("board_version"), with("serial", f("board_serial"))}));
    line("firmware", Join({f("bios_vendor"), f("bios_version"), with("of", f("bios_date"))}));
}

}  // namespace tavrin::ctl
