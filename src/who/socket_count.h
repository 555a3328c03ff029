// SocketCount: how many client sockets the service holds, from their
// accept to the end of their connection, including those still waiting for
// their owner to be looked up or for a place in the connection table.
//
// The connection table bounds the connections it has placed, but a flood of
// new clients is accepted faster than the table can turn the surplus away,
// and every accepted socket is a descriptor. Left uncounted, such a flood
// would use up the process's descriptors for a moment, and the files to
// hash, the children's pipes and the lookups of other clients' accounts
// would fail meanwhile: one account's flood would cost other accounts
// their starts. The accept loop takes a ticket per socket and accepts no
// more while the count is at its ceiling; clients wait in the backlog.
//
// Safe from any thread. Tickets may outlive the count's other owners.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace who {

class SocketCount {
 public:
  // One socket's place in the count, given back when the ticket goes.
  class Ticket {
   public:
    Ticket() = default;  // counts nothing
    explicit Ticket(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
      if (count_) count_->fetch_add(1);
    }
    ~Ticket() {
      if (count_) count_->fetch_sub(1);
    }
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        if (count_) count_->fetch_sub(1);
        count_ = std::move(other.count_);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  Ticket take() { return Ticket(count_); }
  std::size_t held() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace who
