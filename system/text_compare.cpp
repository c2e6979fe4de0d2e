#include "system/text_compare.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/platform.h"

namespace zeffra {
namespace {

// The order comes from ICU's collator for the locale (CLDR data), at its
// default strength: base letters, then accents, then case, lower case
// first, with punctuation and symbols as ordinary characters ahead of the
// digits. That is the order CompareStringA gives without flags, apart from
// one rule of its "word sort": hyphen-minus and apostrophe weigh nothing
// until the texts are otherwise equal, so that "co-op" stays beside
// "coop". ICU's "alternate shifted" setting is not that rule: it takes the
// weight off every space, punctuation mark and symbol, which would make
// "KQ!Z" sort after "KQ27" where the system puts "!" before the digits.
// The rule is kept here instead by comparing the texts without those two
// characters first; it decides revisions such as "KQ27-B" against
// "KQ271B", which the system orders by "B" against "1".
bool wordSortMark(char c) { return c == '-' || c == '\''; }

std::string withoutMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return !wordSortMark(c); });
  return out;
}

int sign(int v) { return (v > 0) - (v < 0); }

// One collator per locale, made on first use. ICU collators compare from
// any thread, but making one is not cheap, and the cache itself needs the
// lock.
class Collators {
 public:
  // Negative, zero or positive; nullopt when no collator could be made.
  std::optional<int> compare(const std::string& locale, std::string_view a, std::string_view b) {
    std::lock_guard lock(mutex_);
    icu::Collator* collator = find(locale);
    if (!collator) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                              icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    if (U_FAILURE(status)) return std::nullopt;
    return static_cast<int>(result);
  }

 private:
  icu::Collator* find(const std::string& locale) {
    auto it = collators_.find(locale);
    if (it != collators_.end()) return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale where = icu::Locale::forLanguageTag(locale, status);
    if (U_FAILURE(status) || where.isBogus()) where = icu::Locale::getRoot();
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(where, status));
    if (U_FAILURE(status)) collator.reset();
    // Strength and case order stay at the defaults: tertiary, lower case
    // first on a tie.
    return collators_.emplace(locale, std::move(collator)).first->second.get();
  }

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<icu::Collator>> collators_;
};

Collators& collators() {
  static Collators instance;
  return instance;
}

int byteOrder(std::string_view a, std::string_view b) { return sign(a.compare(b)); }

}  // namespace

int compareText(std::string_view a, std::string_view b, const std::string& locale) {
  auto& c = collators();
  const auto first = c.compare(locale, withoutMarks(a), withoutMarks(b));
  if (!first) return byteOrder(a, b);  // no collation data at all
  if (*first != 0) return sign(*first);
  // Equal but for hyphens and apostrophes: a text without them first, then
  // the whole texts.
  const bool marksA = std::any_of(a.begin(), a.end(), wordSortMark);
  const bool marksB = std::any_of(b.begin(), b.end(), wordSortMark);
  if (marksA != marksB) return marksA ? 1 : -1;
  return sign(c.compare(locale, a, b).value_or(0));
}

int compareText(std::string_view a, std::string_view b) {
  return compareText(a, b, platform::facts().userLocale());
}

}  // namespace zeffra
