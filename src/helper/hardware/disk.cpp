#include "helper/hardware/disk.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "common/json/json_writer.h"
#include "helper/command.h"
#include "helper/hardware/sys_files.h"

namespace tavrin::helper::hardware {
namespace {

using Json = nlohmann::json;

constexpr const char* kStringFields[] = {"name", "serial", "type", "vendor", "model", "mountpoint", "uuid"};

// Checks the whole device tree has the expected shape before anything is read from it, so
// that a malformed device anywhere fails the read as a decoding error would. Iterative:
// the nesting depth comes from outside.
Result<> CheckDevices(const Json& list) {
    std::vector<const Json*> pending {&list};
    while (!pending.empty()) {
        const Json* devices = pending.back();
        pending.pop_back();
        if (devices->is_null()) continue;
        if (!devices->is_array()) return Fail("lsblk: device list is not an array");
        for (const Json& d : *devices) {
            if (d.is_null()) continue;
            if (!d.is_object()) return Fail("lsblk: device is not an object");
            for (const char* key : kStringFields) {
                auto it = d.find(key);
                if (it != d.end() && !it->is_null() && !it->is_string())
                    return Fail(std::string("lsblk: field \"") + key + "\" is not a string");
            }
            if (auto it = d.find("children"); it != d.end()) pending.push_back(&*it);
        }
    }
    return {};
}

std::string Str(const Json& d, const char* key) {
    if (!d.is_object()) return {};
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number, or a decimal text; anything else counts as 0.
int64_t Size(const Json& d) {
    if (!d.is_object()) return 0;
    auto it = d.find("size");
    if (it == d.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
    }
    if (it->is_string()) return ParseDecimal(it->get_ref<const std::string&>()).value_or(0);
    return 0;
}

const Json* Children(const Json& d) {
    if (!d.is_object()) return nullptr;
    auto it = d.find("children");
    return it != d.end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

// Root-mounted when the device itself is mounted at "/", or when the search of its
// children finds it. The search answers at the first child that has children of its own,
// with the result for that child's children, and never looks at that child's later
// siblings: disks laid out with an encrypted volume in an earlier partition and the root
// file system in a later one are not recognised, and the machine identity of such disks
// was computed that way.
bool RootMounted(const Json& device) {
    if (Str(device, "mountpoint") == "/") return true;
    const Json* level = Children(device);
    while (level) {
        const Json* next = nullptr;
        for (const Json& child : *level) {
            if (Str(child, "mountpoint") == "/") return true;
            if ((next = Children(child))) break;
        }
        level = next;
    }
    return false;
}

std::string SerialFromPartitions(const Json& device) {
    std::string joined;
    bool any = false;
    if (const Json* children = Children(device)) {
        for (const Json& child : *children) {
            std::string uuid = Str(child, "uuid");
            if (uuid.empty()) continue;
            if (any) joined += '+';
            joined += uuid;
            any = true;
        }
    }
    return any ? Sha256Hex(joined) : std::string();
}

}  // namespace

Result<std::vector<Disk>> ParseLsblk(std::string_view text) {
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return Fail("lsblk: output is not JSON");
    if (!doc.is_object()) return Fail("lsblk: output is not an object");
    const Json empty = Json::array();
    auto it = doc.find("blockdevices");
    const Json& devices = it == doc.end() ? empty : *it;
    if (auto ok = CheckDevices(devices); !ok) return Fail(ok.error());

    std::vector<Disk> disks;
    if (devices.is_null()) return disks;
    for (const Json& d : devices) {
        Disk disk {.Name = Str(d, "name"),
                   .Model = Str(d, "model"),
                   .Serial = Str(d, "serial"),
                   .Vendor = Str(d, "vendor"),
                   .Size = Size(d),
                   .RootMounted = RootMounted(d)};
        if (disk.Serial.empty()) disk.Serial = SerialFromPartitions(d);
        disks.push_back(std::move(disk));
    }
    return disks;
}

Result<std::vector<Disk>> ReadDisks() {
    auto run = helper::RunProgram(kLsblkArgs, true);
    if (run.error) return Fail(*run.error);
    return ParseLsblk(run.output);
}

std::string DiskListJSON(const std::vector<Disk>& disks) {
    tavrin::json::JsonWriter j;
    if (disks.empty()) return j.Null().Take();
    j.BeginArray();
    for (const Disk& d : disks) {
        j.BeginObject();
        j.Key("Name").String(d.Name);
        j.Key("Model").String(d.Model);
        j.Key("Serial").String(d.Serial);
        j.Key("Vendor").String(d.Vendor);
        j.Key("Size").Int(d.Size);
        j.Key("RootMounted").Bool(d.RootMounted);
        j.EndObject();
    }
    j.EndArray();
    return j.Take();
}

}  // namespace tavrin::helper::hardware
