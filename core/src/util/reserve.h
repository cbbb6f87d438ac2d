// Room in a vector ahead of an append that must not fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvel::util {

// Room for `more` elements, growing geometrically (as push_back would) so that appending
// stays amortised O(1). May throw; the appends that follow cannot.
template <typename T>
void reserve_more(std::vector<T>& v, std::size_t more) {
  if (v.capacity() - v.size() >= more) return;
  v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

}  // namespace korvel::util
