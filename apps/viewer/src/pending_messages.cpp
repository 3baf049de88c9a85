#include "pending_messages.hpp"

#include <utility>

namespace vostel::viewer {

void PendingMessages::push(std::string text) {
  bytes_ += text.size();
  ++live_;
  entries_.push_back(Entry{std::move(text)});
}

void PendingMessages::push(std::string text, std::string_view kind, std::size_t keep) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), std::deque<std::uint64_t>{}).first;
  const std::uint64_t seq = first_seq_ + entries_.size();
  bytes_ += text.size();
  ++live_;
  entries_.push_back(Entry{std::move(text), &it->first});
  it->second.push_back(seq);
  while (it->second.size() > (keep == 0 ? 1 : keep)) {
    drop(it->second.front());
    it->second.pop_front();
  }
  // What was pushed out leaves a mark in its place until the page's batches reach it; the marks
  // never outnumber the messages for long, however long the page takes.
  if (dropped_ > 64 && dropped_ > live_) compact();
}

void PendingMessages::drop(std::uint64_t seq) {
  Entry& e = entries_[static_cast<std::size_t>(seq - first_seq_)];
  bytes_ -= e.text.size();
  std::string().swap(e.text);
  e.dropped = true;
  --live_;
  ++dropped_;
}

void PendingMessages::compact() {
  std::deque<Entry> kept;
  for (auto& [kind, seqs] : kinds_) seqs.clear();
  for (auto& e : entries_) {
    if (e.dropped) continue;
    if (e.kind) kinds_.find(*e.kind)->second.push_back(first_seq_ + kept.size());
    kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
  dropped_ = 0;
}

std::string PendingMessages::take_batch(std::size_t max_bytes) {
  // The messages are JSON texts already: the batch is their array, written as it is.
  std::string batch = "[";
  bool first = true;
  while (!entries_.empty()) {
    Entry& e = entries_.front();
    if (e.dropped) {
      --dropped_;
    } else {
      if (!first && batch.size() + e.text.size() + 2 > max_bytes) break;
      if (!first) batch += ',';
      batch += e.text;
      first = false;
      bytes_ -= e.text.size();
      --live_;
      // The oldest message waiting is the oldest of its kind.
      if (e.kind) kinds_.find(*e.kind)->second.pop_front();
    }
    entries_.pop_front();
    ++first_seq_;
  }
  batch += ']';
  return batch;
}

}  // namespace vostel::viewer
