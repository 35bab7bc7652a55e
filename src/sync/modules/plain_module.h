// The part every plain module shares: a record type that lists its fields once gets the
// contract from here (deep equality, the plain merge rule, the cache form being the record
// itself, JSON in the module's key order).
#pragma once

#include <memory>
#include <string_view>

#include "common/json/record_json.h"
#include "sync/modules/data_ifc.h"

namespace tavrin::sync::modules {

// The record codec's vocabulary, as the module records use it.
using json::Bytes;
using json::F;
using json::FormatFloat;
using json::Json;
using json::List;
using json::Map;
using json::Same;
using json::SameFields;

template <class Self>
class PlainModule : public DataIFC {
public:
    bool Equal(const DataIFC& other) const override {
        const auto* o = dynamic_cast<const Self*>(&other);
        return o && SameFields(self(), *o);
    }

    DataIFC& GenCache(const DataIFC& /*current*/) override { return *this; }

    Result<> Merge(const DataIFC& current, const DataIFC& cache) override {
        const auto* cur = dynamic_cast<const Self*>(&current);
        if (!cur) return Fail(WrongModule("Merge", Self::kName, current));
        const auto* cached = dynamic_cast<const Self*>(&cache);
        if (!cached) return Fail(WrongModule("Merge", Self::kName, cache));
        json::MergeFields(self(), *cur, *cached);
        return {};
    }

    std::unique_ptr<DataIFC> Model() const override { return std::make_unique<Self>(); }
    std::string_view Name() const override { return Self::kName; }
    Result<> FromJSON(std::string_view text) override { return json::DecodeRecord(text, self()); }
    Result<std::string> ToJSON() const override { return json::Encode(self()); }
    std::unique_ptr<DataIFC> Clone() const override { return std::make_unique<Self>(self()); }

protected:
    Self& self() { return static_cast<Self&>(*this); }
    const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace tavrin::sync::modules
