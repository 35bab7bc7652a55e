// Reader of the self-describing binary encoding in which the account server delivers
// developer-mode authorisations. A blob is a sequence of messages, each a byte count, a
// signed type id and a body; negative ids define record and list types, the one positive
// message carries the value. The reader never trusts a count: every length is checked
// against the bytes that are actually left, and nesting is bounded, so a hostile blob
// costs at most time and memory in proportion to its own size.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavrin::helper::devmode {

// Type ids every blob may use without defining them.
enum BuiltinType : int64_t {
    kTypeBool = 1,
    kTypeInt = 2,
    kTypeUint = 3,
    kTypeFloat = 4,
    kTypeBytes = 5,
    kTypeString = 6,
    kTypeComplex = 7,
    kTypeInterface = 8,
};

// Ids below this one are reserved for the encoding itself and cannot be (re)defined.
inline constexpr int64_t kFirstUserType = 64;
// Records and lists nested deeper than this are refused (recursive types are legal).
inline constexpr int kMaxDepth = 32;

// A bounded cursor over bytes.
class BlobReader {
public:
    BlobReader() = default;
    explicit BlobReader(std::span<const uint8_t> data) : data_(data) {}

    size_t remaining() const { return data_.size() - pos_; }
    bool empty() const { return remaining() == 0; }

    Result<uint64_t> Uint();
    Result<int64_t> Int();
    Result<std::span<const uint8_t>> Take(uint64_t n);
    // A length followed by that many bytes (strings and byte lists).
    Result<std::span<const uint8_t>> Bytes();

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// A type defined by the blob.
struct TypeDef {
    enum class Kind { Array, List, Record, Map, Opaque };
    Kind kind = Kind::Opaque;
    std::string name;
    int64_t elem = 0;  // element type of arrays and lists, value type of maps
    int64_t key = 0;   // key type of maps
    std::vector<std::pair<std::string, int64_t>> fields;  // records: name and type, by field number
};

// A blob split into its type definitions and its one value.
class BlobDecoder {
public:
    using FieldVisitor = std::function<Result<>(std::string_view name, int64_t type, BlobReader& r, int depth)>;

    // Reads every message, files the type definitions and keeps the value message. Fails
    // on a malformed message, a duplicate or reserved definition, a blob without a value
    // and anything after the value.
    static Result<BlobDecoder> Open(std::span<const uint8_t> blob);

    int64_t value_type() const { return value_type_; }
    BlobReader& value() { return value_; }

    // The definition of a user type, or nullptr.
    const TypeDef* Find(int64_t id) const;
    bool IsRecord(int64_t id) const;
    bool IsList(int64_t id) const;

    // Walks a record value of type `id`, calling `visit` with the name and type of every
    // field present (fields left out are zero).
    Result<> Record(int64_t id, BlobReader& r, int depth, const FieldVisitor& visit) const;
    // Reads the element count of a list value of type `id`; the elements follow.
    Result<uint64_t> ListCount(int64_t id, BlobReader& r) const;
    // Reads past one value of type `id` without keeping it.
    Result<> Skip(int64_t id, BlobReader& r, int depth) const;

private:
    std::map<int64_t, TypeDef> types_;
    int64_t value_type_ = 0;
    BlobReader value_;
};

// Calls field(number, reader) for every field of a record value whose definition has
// `nfields` fields: a field-number delta, the value, ... and a delta of 0 at the end.
Result<> ReadRecordFields(BlobReader& r, size_t nfields,
                              const std::function<Result<>(size_t, BlobReader&)>& field);

}  // namespace tavrin::helper::devmode
