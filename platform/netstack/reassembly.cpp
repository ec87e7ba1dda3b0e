#include "platform/netstack/reassembly.h"

#include <algorithm>

namespace netstack {

void Reassembler::drop(std::map<Key, Entry>::iterator it) {
  bytes_ -= it->second.received;
  entries_.erase(it);
}

std::optional<std::vector<uint8_t>> Reassembler::add(const IpPacket& frag, TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now - it->second.started > timeout_) drop(it);
    it = next;
  }
  uint32_t start = frag.fragOffset;
  uint32_t end = start + uint32_t(frag.payload.size());
  // Every fragment but the last carries a multiple of 8 bytes; nothing passes 64 KiB.
  if (end > 65535 || (frag.moreFragments && (frag.payload.size() % 8 != 0)) || end == start) {
    return std::nullopt;
  }
  Key key{frag.src, frag.dst, frag.proto, frag.fragId};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    while (!entries_.empty() &&
           (entries_.size() >= maxPackets_ || bytes_ + frag.payload.size() > maxBytes_)) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return a.second.started < b.second.started;
      });
      drop(oldest);
    }
    if (frag.payload.size() > maxBytes_) return std::nullopt;
    it = entries_.emplace(key, Entry{now, {}, {}, 0, std::nullopt}).first;
  } else if (bytes_ + frag.payload.size() > maxBytes_) {
    drop(it);
    return std::nullopt;
  }
  Entry& e = it->second;
  bool bad = false;
  if (!frag.moreFragments) {
    if ((e.total && *e.total != end) || (!e.ranges.empty() && e.ranges.rbegin()->second > end)) {
      bad = true;
    }
    e.total = end;
  } else if (e.total && end > *e.total) {
    bad = true;
  }
  auto after = e.ranges.lower_bound(start);
  if (after != e.ranges.end() && after->first < end) bad = true;
  if (after != e.ranges.begin() && std::prev(after)->second > start) bad = true;
  if (bad) {
    drop(it);
    return std::nullopt;
  }
  e.ranges.emplace(start, end);
  if (e.data.size() < end) e.data.resize(end);
  std::copy(frag.payload.begin(), frag.payload.end(), e.data.begin() + start);
  e.received += uint32_t(frag.payload.size());
  bytes_ += frag.payload.size();
  if (!e.total || e.received != *e.total) return std::nullopt;
  std::vector<uint8_t> whole = std::move(e.data);
  whole.resize(*e.total);
  drop(it);
  return whole;
}

}  // namespace netstack
