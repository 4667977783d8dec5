/*
 * Defines equality and a strict ordering for EncodableValue. Both operators first compare which
 * alternative of the variant each side holds, and only then visit the held value to compare it
 * against the same alternative in b. Lists and maps are compared element by element, recursing
 * through these same operators for nested values.
 */
#include "embedding/encodable_value.h"

#include <algorithm>

namespace pellory::embedding {

bool operator==(const EncodableValue& a, const EncodableValue& b) {
    // Different alternatives are never equal, and this early return also ensures that getIf<T> on
    // b below finds a T, so dereferencing it is valid.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            const T& y = *b.getIf<T>();
            if constexpr (std::is_same_v<T, std::monostate>) {
                return true;
            } else if constexpr (std::is_same_v<T, EncodableMap>) {
                // Maps compare pairwise in iteration order. The size check must come first because
                // this std::equal overload reads y only as far as x is long.
                return x.size() == y.size() &&
                       std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
                           return p.first == q.first && p.second == q.second;
                       });
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                return std::equal(x.begin(), x.end(), y.begin(), y.end());
            } else {
                return x == y;
            }
        },
        a.variant());
}

bool operator<(const EncodableValue& a, const EncodableValue& b) {
    // Values of different alternatives order by variant index, so every value of a lower-indexed
    // alternative sorts before every value of a higher one.
    if (a.index() != b.index()) return a.index() < b.index();
    return std::visit(
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            const T& y = *b.getIf<T>();
            if constexpr (std::is_same_v<T, std::monostate>) {
                // All nulls are equal, so none is less than another.
                return false;
            } else if constexpr (std::is_same_v<T, EncodableMap>) {
                return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                                    [](const auto& p, const auto& q) {
                                                        // Entries compare key first, then value; a map that
                                                        // is a prefix of a longer one sorts first.
                                                        if (p.first < q.first) return true;
                                                        if (q.first < p.first) return false;
                                                        return p.second < q.second;
                                                    });
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
            } else {
                return x < y;
            }
        },
        a.variant());
}

}  // namespace pellory::embedding
