// The quick envelope reader against the full one, on request body bytes.
//
// The quick reader handles flat calls itself and declines everything else, which then goes to
// the full (event-driven) reader. Checked: whatever the quick reader reads, the full reader reads
// too, with the same id, method and params: same JSON types all the way down (an unsigned 5 is
// not a signed 5, 1 is not 1.0) and the same compact text. And the production entry
// (parse_envelope) gives what the full reader gives: the same members, or the same refusal text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.hpp"
#include "fuzz_support.hpp"

namespace {

using nlohmann::json;
using roomwell::rpc::Envelope;

// Equal values of equal types at every level, without recursion (127 levels are allowed).
bool same_value(const json& a, const json& b) {
  std::vector<std::pair<const json*, const json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      auto i = x->begin();
      auto j = y->begin();
      for (; i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        pending.emplace_back(&*i, &*j);
      }
    } else if (x->is_array()) {
      for (std::size_t k = 0; k < x->size(); ++k) pending.emplace_back(&(*x)[k], &(*y)[k]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

std::string text_of(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

void check_same(const Envelope& got, const Envelope& want, std::string_view body) {
  const std::string detail(body.substr(0, 300));
  FUZZ_CHECK_MSG(same_value(got.id, want.id), detail);
  FUZZ_CHECK_MSG(same_value(got.method, want.method), detail);
  FUZZ_CHECK_MSG(same_value(got.params, want.params), detail);
  FUZZ_CHECK_MSG(text_of(got.id) == text_of(want.id), detail);
  FUZZ_CHECK_MSG(text_of(got.method) == text_of(want.method), detail);
  FUZZ_CHECK_MSG(text_of(got.params) == text_of(want.params), detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto full = roomwell::rpc::parse_envelope_full(body);
  const auto quick = roomwell::rpc::read_quick_envelope(body);
  if (quick) {
    FUZZ_CHECK_MSG(full.ok(), std::string(body.substr(0, 300)) + " | full reader: " + full.error());
    check_same(*quick, *full, body);
  }
  const auto production = roomwell::rpc::parse_envelope(body);
  FUZZ_CHECK(production.ok() == full.ok());
  if (full.ok()) {
    check_same(*production, *full, body);
  } else {
    FUZZ_CHECK_MSG(production.error() == full.error(), production.error());
  }
  return 0;
}
