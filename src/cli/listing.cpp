/*
 * Reads lists from the service and prints them batch by batch, as table rows or as one JSON array.
 * read_list picks the way by profile mode: read_pages follows page tokens in admin mode, and a
 * single call fetches the whole list otherwise. Either way the entries go to a callback, which can
 * pass them to ListPrinter::print. The printer remembers whether anything was written and the
 * column widths of the first rows, so finish() must come once, after the last batch.
 */
#include "listing.hpp"

#include <algorithm>
#include <set>

#include <unistd.h>

#include "terminal.hpp"

namespace roomwell::cli {

using json = nlohmann::json;

ListPrinter::ListPrinter(Context& ctx, Table shape, RowOf row_of)
    : ctx_(ctx), shape_(std::move(shape)), row_of_(std::move(row_of)) {
  // finish() prints this shape as the empty table, so rows passed in by the caller must not
  // remain.
  shape_.rows.clear();
}

void ListPrinter::print(const std::vector<json>& entries) {
  // An empty batch leaves started_ unset, so that finish() can still print "[]" or the bare
  // header.
  if (entries.empty()) return;
  // Batches of two and one entries come out as "[a,b", then ",c", and finish() adds the closing
  // bracket.
  if (ctx_.options.json) {
    // The bytes of the whole array's compact dump, written element by element.
    std::string text = started_ ? "," : "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) text += ',';
      text += entries[i].dump(-1, ' ', false, json::error_handler_t::replace);
    }
    started_ = true;
    ctx_.print(text);
    return;
  }
  Table page{shape_.headers, {}, shape_.free_text};
  for (const auto& entry : entries) {
    std::vector<std::string> cells = row_of_(entry);
    // Cells are converted before the widths are measured, so the columns fit the text that is
    // really printed.
    for (auto& cell : cells) cell = cell_text(cell);
    page.rows.push_back(std::move(cells));
  }
  const bool first = !started_;
  const int width = output_width();
  if (first) widths_ = column_widths(page, width);
  started_ = true;
  // The first rows set the columns; on a terminal later cells are cut to them, as in a table
  // printed at once, while a pipe or a file gets every cell whole.
  ctx_.print(render_lines(page, widths_, first, colour_for(STDOUT_FILENO), width > 0));
}

void ListPrinter::finish() {
  if (ctx_.options.json) {
    ctx_.print(started_ ? "]\n" : "[]\n");
    return;
  }
  if (!started_) ctx_.print_table(shape_);
}

int read_pages(Context& ctx, const std::string& method, const char* entries_member, json params, int page_size,
               const std::function<bool(const std::vector<json>&)>& page) {
  std::set<std::string> seen;
  std::size_t pages = 0;
  std::size_t entries = 0;
  params["limit"] = page_size;
  for (;;) {
    const CallOutcome answer = ctx.call(method, params);
    if (!answer.ok()) return ctx.fail(answer);
    const json& value = answer.value;
    const auto list = value.is_object() ? value.find(entries_member) : value.end();
    if (list == value.end() || !list->is_array()) {
      return ctx.error("the service's answer to " + method + " has no " + entries_member + " list", kExitFailed);
    }
    std::vector<json> rows;
    for (const auto& entry : *list) {
      // Entries that are not objects are dropped, so callbacks can look up members without
      // checking.
      if (entry.is_object()) rows.push_back(entry);
    }
    ++pages;
    entries += rows.size();
    // Checked before the page is handed on, so the page that crosses the bound is not printed.
    if (entries > kMaxEntries) return ctx.error("the homeserver's paging did not end (more than 1000000 entries)", kExitFailed);
    if (!page(rows)) return kExitOk;
    const auto next = value.find("next");
    // A page without usable rows ends the list even if it carries a token.
    if (rows.empty() || next == value.end() || !next->is_string()) return kExitOk;
    // insert() reports whether the token is new. Tokens t1, t2, t1 end in an error on the third
    // page instead of looping.
    if (!seen.insert(next->get<std::string>()).second) {
      return ctx.error("the homeserver's paging did not end (page " + std::to_string(pages) +
                           " gave a page token it had given before)",
                       kExitFailed);
    }
    if (pages >= kMaxPages) return ctx.error("the homeserver's paging did not end (more than 10000 pages)", kExitFailed);
    params["from"] = *next;
  }
}

namespace {

// Rows per page asked of the service: small enough that the first rows show at once.
constexpr std::size_t kPageSize = 100;

}  // namespace

// Default order passes in either mode; just an explicit order or reversal is refused.
std::optional<int> order_needs_admin(Context& ctx, const ProfileMode& mode, const std::string& order, bool reverse) {
  if (mode.admin || (order.empty() && !reverse)) return std::nullopt;
  return ctx.error("--order and --reverse need a profile in admin mode; profile " + quoted_profile(mode.name) +
                       " is not",
                   kExitFailed);
}

int read_list(Context& ctx, const ProfileMode& mode, const ListQuery& query,
              const std::function<bool(const std::vector<json>&)>& take) {
  if (mode.admin) {
    json params = {{"profile", mode.name}};
    if (!query.search.empty()) params["search"] = query.search;
    if (!query.order.empty()) params["order_by"] = query.order;
    if (query.reverse) params["dir"] = "b";
    // A limit of 20 asks for 20 rows and one of 500 for pages of 100. The limit sets just the page
    // size here; stopping at it is up to take. Narrowed lists ask for full pages because some rows
    // will be dropped.
    const std::size_t size = query.limit > 0 && !query.narrowed ? std::min(query.limit, kPageSize) : kPageSize;
    return read_pages(ctx, query.paged_method, query.entries_member, std::move(params), static_cast<int>(size), take);
  }
  // Search, order and limit are not applied on this path, and take's return value is ignored
  // because there is no next page.
  const CallOutcome listed = ctx.call(query.whole_method, ctx.with_profile());
  if (!listed.ok()) return ctx.fail(listed);
  std::vector<json> all;
  // An answer that is not an array reaches take as an empty batch.
  if (listed.value.is_array()) all.assign(listed.value.begin(), listed.value.end());
  take(all);
  return kExitOk;
}

}  // namespace roomwell::cli
