/*
 * Scans flat JSON in one forward pass and records where keys and values lie, without copying or
 * unescaping them. A Reader moves one cursor through the text; its parse steps return false at the
 * first thing outside the small grammar, and read() then gives nothing rather than a partial list.
 * The views in the result point into the caller's text, which must outlive them. One byte test,
 * special(), decides what counts as plain for the reader, isPlain() and copyIfPlain() alike.
 */
#include "e2e/flat_json.hpp"

namespace veltrimora::FlatJSON {
namespace {

// A byte that ends or breaks a plain string: a quote, a backslash, a control character or
// anything outside printable ASCII.
bool special(unsigned char c) {
    // The subtraction wraps within a byte, so one comparison checks both ends of the range: 0x1f
    // becomes 0xff and 0x7f becomes 0x5f, both special, while '~' (0x7e) becomes 0x5e and passes.
    return static_cast<unsigned char>(c - 0x20) > 0x5e || c == '"' || c == '\\';
}

// The first byte of [p, end) that is special, or end. Blocks without one are passed over in a
// loop the compiler turns into vector instructions: base64 texts are megabytes long. A block
// is long enough that gathering its verdict costs little beside it.
const char* firstSpecial(const char* p, const char* end) {
    constexpr std::size_t block = 256;
    while (static_cast<std::size_t>(end - p) >= block) {
        unsigned char any = 0;  // byte-wide, so that the vector code needs no widening
        for (std::size_t i = 0; i < block; ++i)
            any |= static_cast<unsigned char>(special(static_cast<unsigned char>(p[i])));
        // The verdict only says that a special byte is somewhere in this block; the byte loop
        // below finds which one.
        if (any != 0) break;
        p += block;
    }
    while (p < end && !special(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

class Reader {
  public:
    explicit Reader(std::string_view json) : p_(json.data()), end_(json.data() + json.size()) {}

    std::optional<Fields> document(int depth) {
        Fields fields;
        space();
        if (!object(fields, depth)) return std::nullopt;
        space();
        if (p_ != end_) return std::nullopt;
        return fields;
    }

  private:
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool string(std::string_view& text) {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        const char* close = firstSpecial(p_, end_);
        // The scan also stops at a backslash, a control character or a non-ASCII byte, and then
        // the whole text is refused.
        if (close == end_ || *close != '"') return false;
        text = std::string_view(p_, static_cast<std::size_t>(close - p_));
        p_ = close + 1;
        return true;
    }

    // value() has checked that a byte is there, so the first read stays inside the text. After a
    // minus sign the end must be checked again: "-" alone is refused.
    bool integer(std::int64_t& value) {
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        if (p_ == end_ || !isDigit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && isDigit(*p_))
                ++p_;
        }
        // A fraction or an exponent, a leading zero, or more digits than always fit: the
        // general reader's business.
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || isDigit(*p_))) return false;
        // Eighteen digits reach at most 999999999999999999, below the 64-bit limit of about
        // 9.22e18, so neither the sum nor its negation can overflow.
        if (p_ - digits > 18) return false;
        std::int64_t v = 0;
        for (const char* d = digits; d < p_; ++d)
            v = v * 10 + (*d - '0');
        value = negative ? -v : v;
        return true;
    }

    bool value(Value& v, int depth) {
        if (p_ == end_) return false;
        if (*p_ == '"') {
            v.kind = Value::Kind::string;
            return string(v.text);
        }
        if (*p_ == '-' || isDigit(*p_)) {
            v.kind = Value::Kind::integer;
            return integer(v.integer);
        }
        if (*p_ == '{' && depth > 1) {
            const char* start = p_;
            // The inner fields serve only to prove the syntax and find the closing brace, then are
            // dropped; reading them takes another read() of v.text.
            Fields inner;
            if (!object(inner, depth - 1)) return false;
            v.kind = Value::Kind::object;
            v.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
            return true;
        }
        return false;
    }

    bool object(Fields& fields, int depth) {
        if (p_ == end_ || *p_ != '{') return false;
        ++p_;
        space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        // Each comma must be followed by a key, so {"a":1,} fails when string() meets the brace.
        while (true) {
            space();
            Field field;
            if (!string(field.key)) return false;
            space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            space();
            if (!value(field.value, depth)) return false;
            fields.push_back(field);
            space();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    const char* p_;
    const char* end_;
};

}  // namespace

// `out` needs room for text.size() bytes. After false it may hold only part of the text, so its
// content must not be used.
bool copyIfPlain(std::string_view text, std::uint8_t* out) {
    constexpr std::size_t block = 256;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    unsigned char any = 0;
    std::size_t i = 0;
    for (; size - i >= block; i += block) {
        for (std::size_t k = 0; k < block; ++k) {
            out[i + k] = in[i + k];
            any |= static_cast<unsigned char>(special(in[i + k]));
        }
        if (any != 0) return false;
    }
    for (; i < size; ++i) {
        out[i] = in[i];
        any |= static_cast<unsigned char>(special(in[i]));
    }
    return any == 0;
}

bool isPlain(std::string_view text) {
    return firstSpecial(text.data(), text.data() + text.size()) == text.data() + text.size();
}

std::optional<Fields> read(std::string_view json, int depth) {
    return Reader(json).document(depth);
}

const Value* find(const Fields& fields, std::string_view key) {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

}  // namespace veltrimora::FlatJSON
