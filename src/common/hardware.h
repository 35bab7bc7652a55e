// The hardware record the system helper computes and the session daemon receives: its
// fields, its JSON text and its form on the bus.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/bus/value.h"
#include "common/glib_ptr.h"
#include "common/json/json_writer.h"

namespace tavrin {

// Firmware data, one field per file of "/sys/class/dmi/id".
struct DMI {
    std::string BiosVendor;
    std::string BiosVersion;
    std::string BiosDate;
    std::string BoardName;
    std::string BoardSerial;
    std::string BoardVendor;
    std::string BoardVersion;
    std::string ProductName;
    std::string ProductFamily;
    std::string ProductSerial;
    std::string ProductUUID;
    std::string ProductVersion;

    bool operator==(const DMI&) const = default;
};

// Writes the twelve DMI keys and values (no braces), in the record's order.
void WriteDMIFields(tavrin::json::JsonWriter& j, const DMI& d);

struct Hardware {
    std::string ID;
    std::string Hostname;
    std::string Username;
    std::string OS;
    std::string CPU;
    bool Laptop = false;
    int64_t Memory = 0;     // kibibytes
    int64_t DiskTotal = 0;  // kibibytes
    std::string NetworkCardList;  // JSON text
    std::string DiskList;         // JSON text
    ::tavrin::DMI DMI;

    // The record's JSON text.
    std::string Bytes() const;
    bool operator==(const Hardware&) const = default;
};

// The bus form of the record: one structure of its fields in order.
inline constexpr const char* kHardwareSignature = "(sssssbxxss(ssssssssssss))";
// A new floating variant of type kHardwareSignature.
GVariant* HardwareToVariant(const Hardware& hw);
// Reads a variant of type kHardwareSignature.
Result<Hardware> HardwareFromVariant(GVariant* v);

}  // namespace tavrin

namespace tavrin::bus {

// The record as a bus value, so methods can answer it directly.
template <>
struct DBusType<Hardware> {
    static std::string Signature() { return kHardwareSignature; }
    static GVariant* ToGVariant(const Hardware& hw) { return HardwareToVariant(hw); }
    static std::optional<Hardware> FromGVariant(GVariant* v) {
        auto hw = HardwareFromVariant(v);
        if (!hw) return std::nullopt;
        return std::move(*hw);
    }
};

}  // namespace tavrin::bus
