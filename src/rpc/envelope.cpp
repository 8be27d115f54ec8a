#include "envelope.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "roomwell/common/text.hpp"
#include "roomwell/logging/log.hpp"

namespace roomwell::rpc {

using nlohmann::json;

namespace {

// Header names compare without regard to ASCII case (and only ASCII: no locale involved).
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool readable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "line L, column C" of the byte at `index`, both 1-based and counted in bytes as the reader counts.
std::string position_text(std::string_view body, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index && i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(index - line_start + 1);
}

// Builds the three members of a call from SAX events. Values are built only inside the
// `method`, `params` and `id` members of a top-level object; everything else is checked by the
// reader and dropped. Containers under construction live on an explicit stack, so nesting costs
// heap, never call depth, and the nesting limit stops the reader at the offending bracket.
class EnvelopeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit EnvelopeBuilder(std::string_view body) : body_(body) {}

  Envelope envelope;
  std::optional<std::string> error;  // the reader's description of a syntax fault
  std::size_t too_deep_ordinal = 0;  // ordinal (1-based) of the bracket that nested too deep

  bool null() { return place(json(nullptr)); }
  bool boolean(bool v) { return place(json(v)); }
  bool number_integer(number_integer_t v) { return place(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return place(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return place(json(v)); }
  bool string(string_t& v) { return place(json(v)); }  // copying keeps the reader's token buffer
  bool binary(binary_t& v) { return place(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (!building_.empty()) {
      auto& members = building_.back()->get_ref<json::object_t&>();
      member_ = &members[std::move(k)];
      return true;
    }
    if (depth_ == 1 && root_is_object_) {
      if (k == "method") {
        member_ = &envelope.method;
      } else if (k == "params") {
        member_ = &envelope.params;
      } else if (k == "id") {
        member_ = &envelope.id;
      } else {
        member_ = nullptr;
      }
    }
    return true;
  }

  // `position` is the number of bytes read, up to and including the offending one.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    const std::string_view text = strip_json_tag(ex.what());
    if (dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr) {
      error = std::string(text);  // already names line and column
    } else {
      // A number beyond the range of a double: the reader's text names no position.
      error = "parse error at " + position_text(body_, position == 0 ? 0 : position - 1) + ": " + std::string(text);
    }
    return false;
  }

 private:
  // Where the next value goes: into the container on top of the stack, into a kept top-level
  // member, or nowhere (dropped). Returns the placed value, or null when dropped.
  json* target(json&& value) {
    if (!building_.empty()) {
      json& parent = *building_.back();
      if (parent.is_array()) {
        auto& elements = parent.get_ref<json::array_t&>();
        elements.push_back(std::move(value));
        return &elements.back();
      }
      *member_ = std::move(value);
      return member_;
    }
    if (depth_ == 1 && root_is_object_ && member_ != nullptr) {
      *member_ = std::move(value);
      return member_;
    }
    return nullptr;
  }

  bool place(json&& value) {
    target(std::move(value));
    return true;
  }

  bool open(json::value_t type) {
    ++opened_;
    if (depth_ == kMaxNesting) {
      too_deep_ordinal = opened_;
      return false;
    }
    if (depth_ == 0) {
      root_is_object_ = type == json::value_t::object;
      member_ = nullptr;
      ++depth_;
      return true;
    }
    // A container placed into an array is the array's last element, and the array receives
    // nothing more until this container is closed, so the pointer stays valid.
    if (json* placed = target(json(type))) building_.push_back(placed);
    ++depth_;
    return true;
  }

  bool close() {
    if (!building_.empty()) building_.pop_back();
    --depth_;
    return true;
  }

  std::string_view body_;
  std::size_t depth_ = 0;
  std::size_t opened_ = 0;
  bool root_is_object_ = false;
  json* member_ = nullptr;
  std::vector<json*> building_;
};

// Index of the `ordinal`-th bracket that opens an array or an object. Everything up to it has been
// read without fault, so the only context to skip is the inside of strings.
std::size_t bracket_index(std::string_view body, std::size_t ordinal) {
  std::size_t seen = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == '{') && ++seen == ordinal) {
      return i;
    }
  }
  return body.empty() ? 0 : body.size() - 1;
}

// A quick reader for the usual call: one object whose members are strings of printable ASCII
// without escapes, integers of up to 18 digits, true, false, null, or containers. Containers are
// handed whole to the JSON reader. Anything else (escapes, other bytes, fractions, exponents, a
// body that is not an object, any fault) gives nothing, and the full reader above decides and
// words the error; so whatever this accepts it reads as that reader would.
class QuickReader {
 public:
  explicit QuickReader(std::string_view body) : body_(body) {}

  std::optional<Envelope> read() {
    Envelope envelope;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (take('}')) return finished(std::move(envelope));
    for (;;) {
      std::string_view key;
      if (!plain_string(key)) return std::nullopt;
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      json value;
      if (!read_value(value)) return std::nullopt;
      // A repeated member replaces the earlier one, as with the full reader.
      if (key == "method") {
        envelope.method = std::move(value);
      } else if (key == "params") {
        envelope.params = std::move(value);
      } else if (key == "id") {
        envelope.id = std::move(value);
      }
      skip_space();
      if (take(',')) {
        skip_space();
        continue;
      }
      if (take('}')) return finished(std::move(envelope));
      return std::nullopt;
    }
  }

 private:
  std::optional<Envelope> finished(Envelope envelope) {
    skip_space();
    if (at_ != body_.size()) return std::nullopt;
    return envelope;
  }

  bool take(char c) {
    if (at_ < body_.size() && body_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void skip_space() {
    while (at_ < body_.size()) {
      const char c = body_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    while (at_ < body_.size()) {
      const auto c = static_cast<unsigned char>(body_[at_]);
      if (c == '"') {
        out = body_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++at_;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (body_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A fraction, an exponent or a leading zero before more digits leaves the next byte unread,
  // and the caller then finds no ',' or '}' there.
  bool integer(json& out) {
    const bool negative = take('-');
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (at_ < body_.size() && body_[at_] >= '0' && body_[at_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(body_[at_] - '0');
      ++at_;
      if (++digits > 18) return false;
      if (digits == 1 && value == 0) break;
    }
    if (digits == 0) return false;
    // As the JSON reader types them: unsigned unless there is a minus sign (even for -0).
    if (negative) {
      out = json(-static_cast<json::number_integer_t>(value));
    } else {
      out = json(static_cast<json::number_unsigned_t>(value));
    }
    return true;
  }

  // The whole array or object starting here, read by the JSON reader; refused when it is not
  // JSON or nests deeper than kMaxNesting counting the enclosing object.
  bool container(json& out) {
    const std::size_t start = at_;
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (; at_ < body_.size(); ++at_) {
      const char c = body_[at_];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        deepest = std::max(deepest, ++depth);
      } else if (c == ']' || c == '}') {
        if (--depth == 0) {
          ++at_;
          break;
        }
      }
    }
    if (depth != 0 || deepest + 1 > kMaxNesting) return false;
    const std::string_view text = body_.substr(start, at_ - start);
    out = json::parse(text.begin(), text.end(), nullptr, false);
    return !out.is_discarded();
  }

  bool read_value(json& out) {
    if (at_ >= body_.size()) return false;
    const char c = body_[at_];
    if (c == '"') {
      std::string_view text;
      if (!plain_string(text)) return false;
      out = json(std::string(text));
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return integer(out);
    if (c == '{' || c == '[') return container(out);
    if (literal("true")) {
      out = json(true);
      return true;
    }
    if (literal("false")) {
      out = json(false);
      return true;
    }
    if (literal("null")) {
      out = json(nullptr);
      return true;
    }
    return false;
  }

  std::string_view body_;
  std::size_t at_ = 0;
};

}  // namespace

std::uint64_t parse_context_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

RequestContext read_request_context(const HeaderList& headers) {
  RequestContext ctx;
  bool seen_context = false;
  bool seen_claims = false;
  bool seen_prefix = false;
  for (const auto& [name, value] : headers) {
    if (!seen_context && iequals(name, "x-tavro-context")) {
      seen_context = true;
      if (readable(value)) ctx.context = parse_context_number(value);
    } else if (!seen_claims && iequals(name, "x-tavro-claims")) {
      seen_claims = true;
      if (readable(value)) {
        std::vector<std::string> pieces;
        std::string_view rest = value;
        for (;;) {
          auto comma = rest.find(',');
          pieces.emplace_back(trim(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        ctx.claims = std::move(pieces);
      }
    } else if (!seen_prefix && iequals(name, "x-forwarded-prefix")) {
      seen_prefix = true;
      if (readable(value)) ctx.prefix = value;
    }
  }
  return ctx;
}

std::vector<logging::Field> request_fields(const RequestContext& ctx) {
  std::vector<logging::Field> fields;
  fields.reserve(3);
  fields.push_back({"context", std::to_string(ctx.context)});
  fields.push_back({"trusted", ctx.claims ? "false" : "true"});
  fields.push_back({"prefix", ctx.prefix ? "Some(" + debug_quoted(*ctx.prefix) + ")" : "None"});
  return fields;
}

std::optional<Envelope> read_quick_envelope(std::string_view body) { return QuickReader(body).read(); }

Result<Envelope, std::string> parse_envelope_full(std::string_view body) {
  EnvelopeBuilder builder(body);
  const bool ok = json::sax_parse(body.begin(), body.end(), &builder);
  if (ok) return std::move(builder.envelope);
  if (builder.error) return std::move(*builder.error);
  if (builder.too_deep_ordinal != 0) {
    const auto at = bracket_index(body, builder.too_deep_ordinal);
    return "parse error at " + position_text(body, at) + ": nesting too deep (more than " +
           std::to_string(kMaxNesting) + " levels)";
  }
  return std::string("parse error: the JSON reader stopped without a description");
}

Result<Envelope, std::string> parse_envelope(std::string_view body) {
  // Most calls are a flat object of plain members; the event-driven reader costs several times
  // more per byte, since it keeps every token's text for its error messages.
  if (auto quick = read_quick_envelope(body)) return std::move(*quick);
  return parse_envelope_full(body);
}

}  // namespace roomwell::rpc
