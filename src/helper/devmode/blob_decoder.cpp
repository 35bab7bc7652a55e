/*
 * Decodes a self-describing binary blob: a run of length-prefixed messages that define types,
 * followed by one message that holds the value. BlobReader supplies the primitive reads and moves
 * a position forward through the bytes. BlobDecoder::Open collects the type definitions and keeps
 * a reader placed at the value, without decoding it. Callers then walk the value with Record,
 * ListCount and Skip, which look types up by id and advance the reader they are given. Every read
 * must consume exactly its own item, as nothing marks where the next one starts.
 */
#include "helper/devmode/blob_decoder.h"

#include <fmt/format.h>

namespace tavrin::helper::devmode {
namespace {

Result<> Truncated() { return Fail("unexpected end of blob"); }

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Field numbers of the definition records (the encoding's own, fixed schema).
namespace def {
constexpr size_t kWireFields = 7;  // array, list, record, map and three opaque kinds
constexpr size_t kArray = 0, kList = 1, kRecord = 2, kMap = 3;
constexpr size_t kCommonFields = 2;  // name, id
}  // namespace def

// The common part of every definition: name and own id. The id is not trusted (the
// message's id decides); it is only read past.
Result<> ReadCommon(BlobReader& r, TypeDef& t) {
    return ReadRecordFields(r, def::kCommonFields, [&](size_t f, BlobReader& in) -> Result<> {
        if (f == 0) {
            auto s = in.Bytes();
            if (!s) return Fail(s.error());
            t.name = Text(*s);
            return {};
        }
        auto id = in.Int();
        if (!id) return Fail(id.error());
        return {};
    });
}

Result<> ReadTypeId(BlobReader& r, int64_t& out) {
    auto id = r.Int();
    if (!id) return Fail(id.error());
    out = *id;
    return {};
}

Result<> ReadFieldEntry(BlobReader& r, TypeDef& t) {
    // Fields absent from the input keep their defaults, so an entry may end up with an empty name
    // or type id 0.
    std::pair<std::string, int64_t> entry;
    auto res = ReadRecordFields(r, 2, [&](size_t f, BlobReader& in) -> Result<> {
        if (f == 1) return ReadTypeId(in, entry.second);
        auto s = in.Bytes();
        if (!s) return Fail(s.error());
        entry.first = Text(*s);
        return {};
    });
    if (!res) return res;
    t.fields.push_back(std::move(entry));
    return {};
}

// One definition record: exactly one of its kinds must be present.
Result<TypeDef> ReadDefinition(BlobReader& r) {
    TypeDef t;
    // The record reader accepts any number of the kinds, so they are counted here and checked once
    // the record has ended.
    int kinds = 0;
    auto res = ReadRecordFields(r, def::kWireFields, [&](size_t kind, BlobReader& in) -> Result<> {
        ++kinds;
        switch (kind) {
        case def::kArray:
            t.kind = TypeDef::Kind::Array;
            return ReadRecordFields(in, 3, [&](size_t f, BlobReader& x) -> Result<> {
                if (f == 0) return ReadCommon(x, t);
                int64_t v = 0;
                if (f == 1) return ReadTypeId(x, t.elem);
                return ReadTypeId(x, v);  // the array's length, checked by no value here
            });
        case def::kList:
            t.kind = TypeDef::Kind::List;
            return ReadRecordFields(in, 2, [&](size_t f, BlobReader& x) -> Result<> {
                if (f == 0) return ReadCommon(x, t);
                return ReadTypeId(x, t.elem);
            });
        case def::kRecord:
            t.kind = TypeDef::Kind::Record;
            return ReadRecordFields(in, 2, [&](size_t f, BlobReader& x) -> Result<> {
                if (f == 0) return ReadCommon(x, t);
                auto n = x.Uint();
                if (!n) return Fail(n.error());
                // Every entry takes at least one byte, so a count beyond the bytes left is a lie.
                if (*n > x.remaining()) return Truncated();
                for (uint64_t i = 0; i < *n; ++i)
                    if (auto e = ReadFieldEntry(x, t); !e) return e;
                return {};
            });
        case def::kMap:
            t.kind = TypeDef::Kind::Map;
            return ReadRecordFields(in, 3, [&](size_t f, BlobReader& x) -> Result<> {
                if (f == 0) return ReadCommon(x, t);
                return ReadTypeId(x, f == 1 ? t.key : t.elem);
            });
        default:
            t.kind = TypeDef::Kind::Opaque;
            // The opaque kinds carry only the common part; their values are later skipped as a
            // block of bytes.
            return ReadRecordFields(in, 1, [&](size_t, BlobReader& x) { return ReadCommon(x, t); });
        }
    });
    if (!res) return Fail(res.error());
    if (kinds != 1) return Fail("invalid type definition");
    return t;
}

}  // namespace

// Values below 128 take a single byte. Otherwise the first byte is the negated count of big-endian
// bytes that follow: FE 01 00 reads as -2, so two bytes follow and the result is 256. A first byte
// of 80 would mean 128 bytes and is refused.
Result<uint64_t> BlobReader::Uint() {
    if (empty()) return Fail(Truncated().error());
    uint8_t b = data_[pos_++];
    if (b < 0x80) return b;
    // A larger value is preceded by its byte count, negated.
    size_t n = static_cast<uint8_t>(-static_cast<int8_t>(b));
    if (n > 8) return Fail("integer too large");
    if (n > remaining()) return Fail(Truncated().error());
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_++];
    return v;
}

// Undoes the sign folding: 6 gives 3, while 5 has bit 0 set and gives ~2, which is -3.
Result<int64_t> BlobReader::Int() {
    auto u = Uint();
    if (!u) return Fail(u.error());
    // Bit 0 carries the sign; the rest is the value or its complement.
    if (*u & 1) return static_cast<int64_t>(~(*u >> 1));
    return static_cast<int64_t>(*u >> 1);
}

// Returns a view into the data, not a copy. The length is compared with the bytes left before the
// position moves, so a huge length can't push it past the end.
Result<std::span<const uint8_t>> BlobReader::Take(uint64_t n) {
    if (n > remaining()) return Fail(Truncated().error());
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
}

Result<std::span<const uint8_t>> BlobReader::Bytes() {
    auto n = Uint();
    if (!n) return Fail(n.error());
    return Take(*n);
}

// Reads the fields that are present, in rising order, until a delta of 0. With three fields, the
// deltas 1, 2, 0 visit fields 0 and 2. The callback must read its field completely, because the
// next delta is taken from wherever it stops.
Result<> ReadRecordFields(BlobReader& r, size_t nfields,
                              const std::function<Result<>(size_t, BlobReader&)>& field) {
    size_t next = 0;  // the smallest field number the next delta may reach
    for (;;) {
        auto delta = r.Uint();
        if (!delta) return Fail(delta.error());
        if (*delta == 0) return {};
        // Field numbers start at -1; a delta of d moves to (previous + d).
        if (*delta - 1 >= nfields - next)
            return Fail(fmt::format("field number out of range ({} fields)", nfields));
        size_t number = next + (*delta - 1);
        if (auto res = field(number, r); !res) return res;
        next = number + 1;
    }
}

Result<BlobDecoder> BlobDecoder::Open(std::span<const uint8_t> blob) {
    BlobDecoder d;
    BlobReader stream(blob);
    while (!stream.empty()) {
        // Tested before each further message, so the value has to be the last one.
        if (d.value_type_ != 0) return Fail("data after the value");
        auto n = stream.Uint();
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail("empty message");
        auto body = stream.Take(*n);
        if (!body) return Fail(body.error());
        // A reader limited to this message keeps a bad length inside it from reaching into the
        // next one.
        BlobReader msg(*body);
        auto id = msg.Int();
        if (!id) return Fail(id.error());
        if (*id == 0) return Fail("type id 0");
        if (*id > 0) {
            d.value_type_ = *id;
            // The copy stands just after the type id, at the first byte of the value.
            d.value_ = msg;
            continue;
        }
        // The most negative id has no positive counterpart; it defines nothing valid.
        int64_t defined = *id == INT64_MIN ? 0 : -*id;
        if (defined < kFirstUserType) return Fail(fmt::format("type id {} is reserved", defined));
        if (d.types_.contains(defined)) return Fail(fmt::format("duplicate type {}", defined));
        auto t = ReadDefinition(msg);
        if (!t) return Fail(t.error());
        if (!msg.empty()) return Fail("extra data in type definition");
        // Type ids inside a definition aren't resolved here, so a type may refer to itself or to
        // one defined later. An id that nothing defines is noticed only when a walk reaches it.
        d.types_.emplace(defined, std::move(*t));
    }
    if (d.value_type_ == 0) return Fail("no value in blob");
    return d;
}

const TypeDef* BlobDecoder::Find(int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
}

bool BlobDecoder::IsRecord(int64_t id) const {
    const TypeDef* t = Find(id);
    return t && t->kind == TypeDef::Kind::Record;
}

bool BlobDecoder::IsList(int64_t id) const {
    const TypeDef* t = Find(id);
    return t && t->kind == TypeDef::Kind::List;
}

// Hands each present field to the visitor with its name, its type id and the next depth. The
// visitor must consume the field, by Skip if it has no use for it.
Result<> BlobDecoder::Record(int64_t id, BlobReader& r, int depth, const FieldVisitor& visit) const {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    const TypeDef* t = Find(id);
    if (!t || t->kind != TypeDef::Kind::Record) return Fail(fmt::format("type {} is not a record", id));
    return ReadRecordFields(r, t->fields.size(), [&](size_t f, BlobReader& in) {
        return visit(t->fields[f].first, t->fields[f].second, in, depth + 1);
    });
}

// Reads only the count and leaves the reader at the first element; the caller reads the elements.
Result<uint64_t> BlobDecoder::ListCount(int64_t id, BlobReader& r) const {
    if (!IsList(id)) return Fail(fmt::format("type {} is not a list", id));
    auto n = r.Uint();
    if (!n) return Fail(n.error());
    // Every element takes at least one byte.
    if (*n > r.remaining()) return Fail(Truncated().error());
    return *n;
}

// Moves past one value of the given type by walking its structure, since values carry no overall
// length. The depth limit is needed because a type can contain itself.
Result<> BlobDecoder::Skip(int64_t id, BlobReader& r, int depth) const {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    switch (id) {
    case kTypeBool:
    case kTypeInt:
    case kTypeUint:
    case kTypeFloat: {
        // All four kinds are stored as one unsigned integer, so the bits need no interpreting to
        // be passed over.
        auto v = r.Uint();
        if (!v) return Fail(v.error());
        return {};
    }
    case kTypeComplex:
        for (int i = 0; i < 2; ++i)
            if (auto v = r.Uint(); !v) return Fail(v.error());
        return {};
    case kTypeBytes:
    case kTypeString: {
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
        return {};
    }
    default:
        break;
    }
    const TypeDef* t = Find(id);
    if (!t) return Fail(fmt::format("unknown type {}", id));
    switch (t->kind) {
    case TypeDef::Kind::Record:
        return Record(id, r, depth, [&](std::string_view, int64_t type, BlobReader& in, int d) {
            return Skip(type, in, d);
        });
    case TypeDef::Kind::Array:
    case TypeDef::Kind::List:
    case TypeDef::Kind::Map: {
        // Arrays, lists and maps share one layout: a count, then the elements. A map entry is a
        // key followed by its element, so a count of 3 means six values to skip.
        auto n = r.Uint();
        if (!n) return Fail(n.error());
        if (*n > r.remaining()) return Truncated();
        for (uint64_t i = 0; i < *n; ++i) {
            if (t->kind == TypeDef::Kind::Map)
                if (auto k = Skip(t->key, r, depth + 1); !k) return k;
            if (auto e = Skip(t->elem, r, depth + 1); !e) return e;
        }
        return {};
    }
    case TypeDef::Kind::Opaque: {
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
        return {};
    }
    }
    return Fail("invalid type definition");
}

}  // namespace tavrin::helper::devmode
