// The contract every settings module record offers the sync algorithm: compare two records,
// merge this machine's changes into the cloud record, give the form kept as local cache,
// and make a fresh record to fill from JSON. Records travel as JSON between the settings
// daemons, the cloud and the local cache, always in the same encoding.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::sync::modules {

class DataIFC {
public:
    virtual ~DataIFC() = default;

    // True when the two records count as the same settings. A record of another module is
    // never equal.
    virtual bool Equal(const DataIFC& other) const = 0;
    // The record in the form kept as local cache and handed to the settings daemon. Changes
    // this record where the module needs it and returns it.
    virtual DataIFC& GenCache(const DataIFC& current) = 0;
    // Called on the cloud record: takes over what changed on this machine since the last
    // synchronisation (current against cache). Fails only when given records of another
    // module, which the sync algorithm never does.
    virtual Result<> Merge(const DataIFC& current, const DataIFC& cache) = 0;
    // A fresh, empty record of the same module, ready to be filled from JSON.
    virtual std::unique_ptr<DataIFC> Model() const = 0;
    virtual std::string_view Name() const = 0;
    // The record seen through the contract; nullptr for a record of another module.
    DataIFC* ToIFC(DataIFC* record) const {
        return record && record->Name() == Name() ? record : nullptr;
    }

    // Fills the record from JSON as earlier installations wrote it: listed keys (exact
    // spelling preferred, case ignored otherwise), unknown keys ignored, null leaves a
    // value unset, a value of the wrong type fails the whole record.
    virtual Result<> FromJSON(std::string_view text) = 0;
    // Every listed key in the module's order; fails only for a number JSON cannot carry.
    virtual Result<std::string> ToJSON() const = 0;
    virtual std::unique_ptr<DataIFC> Clone() const = 0;
};

// The modules in order of first registration; one record per name.
class DataIFCList {
public:
    // Adds the record at the end unless a record of that name is listed already.
    DataIFCList& Append(std::string_view name, std::shared_ptr<DataIFC> record);
    // The first record of that name, or nullptr.
    std::shared_ptr<DataIFC> Get(std::string_view name) const;

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }

private:
    struct Item {
        std::string name;
        std::shared_ptr<DataIFC> record;
    };
    std::vector<Item> items_;
};

// Error for a record handed to a module it does not belong to.
Error WrongModule(std::string_view op, std::string_view want, const DataIFC& got);

}  // namespace tavrin::sync::modules
