/*
 * Keeps the module list that is looked up by name, and builds the error for a record of the wrong
 * module.
 */
#include "sync/modules/data_ifc.h"

#include <fmt/format.h>

namespace tavrin::sync::modules {

DataIFCList& DataIFCList::Append(std::string_view name, std::shared_ptr<DataIFC> record) {
    // The first registration wins: a second record under a listed name is dropped and the list
    // stays as it was.
    if (!Get(name)) items_.push_back({std::string(name), std::move(record)});
    return *this;
}

std::shared_ptr<DataIFC> DataIFCList::Get(std::string_view name) const {
    for (const auto& item : items_)
        if (item.name == name) return item.record;
    return nullptr;
}

Error WrongModule(std::string_view op, std::string_view want, const DataIFC& got) {
    return Error(fmt::format("{}: record of module {} given to module {}", op, got.Name(), want));
}

}  // namespace tavrin::sync::modules
