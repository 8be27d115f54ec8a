#include "listing.hpp"

#include <set>

#include <unistd.h>

#include "terminal.hpp"

namespace roomwell::cli {

using json = nlohmann::json;

ListPrinter::ListPrinter(Context& ctx, Table shape, RowOf row_of)
    : ctx_(ctx), shape_(std::move(shape)), row_of_(std::move(row_of)) {
  shape_.rows.clear();
}

void ListPrinter::print(const std::vector<json>& entries) {
  if (entries.empty()) return;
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
      if (entry.is_object()) rows.push_back(entry);
    }
    ++pages;
    entries += rows.size();
    if (entries > kMaxEntries) return ctx.error("the homeserver's paging did not end (more than 1000000 entries)", kExitFailed);
    if (!page(rows)) return kExitOk;
    const auto next = value.find("next");
    if (rows.empty() || next == value.end() || !next->is_string()) return kExitOk;
    if (!seen.insert(next->get<std::string>()).second) {
      return ctx.error("the homeserver's paging did not end (page " + std::to_string(pages) +
                           " gave a page token it had given before)",
                       kExitFailed);
    }
    if (pages >= kMaxPages) return ctx.error("the homeserver's paging did not end (more than 10000 pages)", kExitFailed);
    params["from"] = *next;
  }
}

}  // namespace roomwell::cli
