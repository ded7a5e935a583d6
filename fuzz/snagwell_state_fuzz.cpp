// The four stored texts of the collector state, of any content (separated by NUL bytes in the
// input): a load either fails with the phrase of the text it could not read, or gives a state
// that saves and loads back as the same state, in the same stored texts.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "repository/queries.h"
#include "snagwell/internal/state.h"
#include "state_db.h"

namespace {

constexpr std::array<std::string_view, 4> kKeys = {"snagwell_offset", "snagwell_file_id",
                                                   "snagwell_pending", "snagwell_buffer"};

std::array<std::string, 4> storedTexts(platform::sql::Queryer& db) {
  std::array<std::string, 4> texts;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    auto v = snagwell::internal::getMeta(db, kKeys[i]);
    if (!v) std::abort();
    texts[i] = std::move(*v);
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  quarl::StateDB& db = FuzzStateDB();
  auto q = repository::New(*db);
  for (std::string_view key : kKeys) {
    size_t nul = rest.find('\0');
    std::string_view text = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    if (!q.UpsertSnagwellMeta(key, text)) std::abort();
  }

  auto state = snagwell::internal::loadState(*db);
  if (!state) {
    const std::string& m = state.error().message();
    if (!m.starts_with("parse stored offset \"") &&
        !m.starts_with("parse stored pending challenges: ") &&
        !m.starts_with("parse stored buffered deltas: ")) {
      std::abort();
    }
    return 0;
  }
  if (!snagwell::internal::saveState(*db, *state)) std::abort();
  std::array<std::string, 4> saved = storedTexts(*db);
  auto again = snagwell::internal::loadState(*db);
  if (!again || !(*again == *state)) std::abort();
  if (!snagwell::internal::saveState(*db, *again) || storedTexts(*db) != saved) std::abort();
  return 0;
}
