// Adding and retiring a connection's spare threads, and counting its requests in progress.
#include "components/ipc/ReadingTurn.h"

#include "components/ipc/Budgets.h"

namespace kv::ipc {

bool ReadingTurn::AddSpareIfNone() {
  if (threads_.Live() > handling_ + (held_ ? 1 : 0) + queue_.size()) return true;
  return threads_.Start();
}

// A spare whose wait timed out is not needed when another thread holds the reading turn (or a
// call link's callers read) and nothing is queued; a thread stays while a caller holds the
// turn, to take it when the caller is done. The next request starts a thread again.
bool ReadingTurn::RetireIfSpare(bool callLink) {
  if (!queue_.empty()) return false;
  if (!callLink && !(held_ && threads_.Live() >= 2 + handling_)) return false;
  threads_.Retire();
  return true;
}

void ReadingTurn::TakeQueued(ReadRequest* request) {
  *request = std::move(queue_.front());
  queue_.pop_front();
  BeginHandler();
}

void ReadingTurn::BeginHandler() {
  ++handling_;
  ++Load().handlers;
  ++Load().handlersEver;
}

void ReadingTurn::EndHandler() {
  --handling_;
  --Load().handlers;
}

}  // namespace kv::ipc
