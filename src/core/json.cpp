#include "core/json.hpp"

#include <exception>
#include <limits>
#include <set>
#include <vector>

#include "core/text.hpp"

namespace vt {
namespace {

using nlohmann::json;

template <class Json>
std::string dump_compact(const Json& value) {
    // `replace` rather than `strict`: a string holding invalid UTF-8 (for example a
    // window title or a file name from the system) must not turn a whole write into an
    // exception; it is written as U+FFFD instead, keeping the output valid UTF-8.
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Only allocation failure is left; an empty text is refused by every reader.
        return {};
    }
}

// Thrown from inside the parser callback to stop the parse; never leaves parse_json.
struct ParseStop {
    std::string message;
};

// The library's messages start with "[json.exception.parse_error.101] "; the code is
// of no use to anyone reading a log line.
std::string without_exception_id(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Builds the value like the library's own parser and watches it on the way: the nesting
// depth and, where refused, a key repeated in one object. The library's parser with a
// callback does the same at several times the cost, which every command call would pay.
class WatchedDomParser {
public:
    WatchedDomParser(json& root, DuplicateKeys policy) : dom_(root, true), policy_(policy) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(json::string_t& value) { return dom_.string(value); }
    bool binary(json::binary_t& value) { return dom_.binary(value); }

    bool start_object(std::size_t size) {
        open();
        if (policy_ == DuplicateKeys::refuse) keys_.emplace_back();
        return dom_.start_object(size);
    }
    bool key(json::string_t& value) {
        if (policy_ == DuplicateKeys::refuse && !keys_.back().insert(value).second)
            throw ParseStop{"invalid JSON: duplicate key " + to_compact_json(json(value))};
        return dom_.key(value);
    }
    bool end_object() {
        --depth_;
        if (policy_ == DuplicateKeys::refuse) keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        open();
        return dom_.start_array(size);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    void open() {
        // `depth_` counts the containers already open around this one.
        if (depth_ >= json_max_depth) throw ParseStop{"invalid JSON: nested too deeply"};
        ++depth_;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    DuplicateKeys policy_;
    std::size_t depth_ = 0;
    // Keys seen so far in each object still open, innermost last.
    std::vector<std::set<std::string, std::less<>>> keys_;
};

const char* type_phrase(json::value_t type) {
    switch (type) {
        case json::value_t::string:
            return "expected a string";
        case json::value_t::boolean:
            return "expected a boolean";
        case json::value_t::number_integer:
            return "expected an integer";
        case json::value_t::object:
            return "expected an object";
        case json::value_t::array:
            return "expected an array";
        default:
            return "expected a value of another type";
    }
}

// The member under `key`, or an error naming the key when it is absent. A null member
// counts as present here; the optional getters treat it as absent before calling this.
Result<const json*> member(const json& object, std::string_view key) {
    if (!object.is_object()) return fail(key_error(key, "missing (arguments are not an object)"));
    auto it = object.find(key);
    if (it == object.end()) return fail(key_error(key, "missing"));
    return &*it;
}

Result<const json*> typed_member(const json& object, std::string_view key, json::value_t type) {
    auto found = member(object, key);
    if (!found) return fail(std::move(found.error()));
    if ((*found)->type() != type) return fail(key_error(key, type_phrase(type)));
    return *found;
}

template <class T>
using Getter = Result<T> (*)(const json&, std::string_view);

// Missing and null read as absent; anything else goes through the required getter.
template <class T>
Result<std::optional<T>> optional_member(const json& object, std::string_view key, Getter<T> get) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return std::optional<T>{};
    }
    auto value = get(object, key);
    if (!value) return fail(std::move(value.error()));
    return std::optional<T>(std::move(*value));
}

}  // namespace

std::string to_compact_json(const nlohmann::json& value) {
    return dump_compact(value);
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
    return dump_compact(value);
}

Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys policy) {
    // The library would skip a leading byte order mark and accepts only what its lexer
    // checks; a JSON text here is plain UTF-8 from its first byte.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON: byte order mark");
    if (!is_valid_utf8(text)) return fail("invalid JSON: not valid UTF-8");

    try {
        json parsed;
        WatchedDomParser builder(parsed, policy);
        json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true,
                        false);
        return parsed;
    } catch (const ParseStop& stop) {
        return fail(stop.message);
    } catch (const json::exception& e) {
        return fail("invalid JSON: " + without_exception_id(e.what()));
    } catch (const std::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
}

std::string key_error(std::string_view key, std::string_view problem) {
    std::string message = "key ";
    message.append(key);
    message.append(": ");
    message.append(problem);
    return message;
}

std::string nested_key_error(std::string_view parent, std::string_view error) {
    if (!error.starts_with("key ")) return std::string(error);
    std::string message = "key ";
    message.append(parent);
    message.push_back('.');
    message.append(error.substr(4));
    return message;
}

Result<std::string> get_string(const json& object, std::string_view key) {
    auto found = typed_member(object, key, json::value_t::string);
    if (!found) return fail(std::move(found.error()));
    return (*found)->get_ref<const std::string&>();
}

Result<bool> get_bool(const json& object, std::string_view key) {
    auto found = typed_member(object, key, json::value_t::boolean);
    if (!found) return fail(std::move(found.error()));
    return (*found)->get<bool>();
}

Result<std::int64_t> get_i64(const json& object, std::string_view key) {
    auto found = member(object, key);
    if (!found) return fail(std::move(found.error()));
    const json& value = **found;
    // The reader stores non-negative integers as unsigned, negative ones as signed.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(key_error(key, "integer out of range"));
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return fail(key_error(key, "expected an integer"));
}

Result<std::uint64_t> get_u64(const json& object, std::string_view key) {
    auto found = member(object, key);
    if (!found) return fail(std::move(found.error()));
    const json& value = **found;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        // Values built in code are signed even when non-negative; "-0" reads as signed 0.
        const auto i = value.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return fail(key_error(key, "expected a non-negative integer"));
    }
    return fail(key_error(key, "expected an integer"));
}

Result<nlohmann::json> get_object(const json& object, std::string_view key) {
    auto found = typed_member(object, key, json::value_t::object);
    if (!found) return fail(std::move(found.error()));
    return **found;
}

Result<nlohmann::json> get_array(const json& object, std::string_view key) {
    auto found = typed_member(object, key, json::value_t::array);
    if (!found) return fail(std::move(found.error()));
    return **found;
}

Result<std::optional<std::string>> get_optional_string(const json& object, std::string_view key) {
    return optional_member<std::string>(object, key, &get_string);
}

Result<std::optional<bool>> get_optional_bool(const json& object, std::string_view key) {
    return optional_member<bool>(object, key, &get_bool);
}

Result<std::optional<std::int64_t>> get_optional_i64(const json& object, std::string_view key) {
    return optional_member<std::int64_t>(object, key, &get_i64);
}

Result<std::optional<std::uint64_t>> get_optional_u64(const json& object, std::string_view key) {
    return optional_member<std::uint64_t>(object, key, &get_u64);
}

Result<std::optional<nlohmann::json>> get_optional_object(const json& object,
                                                          std::string_view key) {
    return optional_member<nlohmann::json>(object, key, &get_object);
}

Result<std::optional<nlohmann::json>> get_optional_array(const json& object, std::string_view key) {
    return optional_member<nlohmann::json>(object, key, &get_array);
}

}  // namespace vt
