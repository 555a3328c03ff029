// BodyBudget: the bytes of request bodies that connections hold while
// they receive them, bounded per account and in all.
//
// A start's body may be up to kMaxStartBodyBytes, and until it is complete
// the connection keeps what has come; a client that sends most of a body
// and then trickles the rest keeps it for as long as it likes. Each
// connection is bounded, but one account may hold many connections, so the
// bytes are also counted by account (its account key: clients whose
// account is unknown count as one), and a body that would take an account
// past kPerAccount, or the service past kTotal, is refused at once
// (429 for the account's own excess, 503 for the service's), its bytes let
// go. Genuine start bodies are a few hundred bytes.
//
// A Hold is what one body holds; it gives its bytes back when it ends (is
// destroyed or released). Holds are used on their connection's executor;
// the budget is shared by all (one mutex).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace http {

class BodyBudget {
 public:
  static constexpr std::size_t kPerAccount = 4 * 1024 * 1024;
  static constexpr std::size_t kTotal = 24 * 1024 * 1024;

  enum class Verdict { kTaken, kAccountFull, kServiceFull };

  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Takes `bytes` more; when refused, nothing is taken. A Hold made by
    // default has no budget and takes anything.
    Verdict take(std::size_t bytes);
    // Gives back everything held.
    void release();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    Hold(BodyBudget* budget, std::string owner) : budget_(budget), owner_(std::move(owner)) {}

    BodyBudget* budget_ = nullptr;
    std::string owner_;
    std::size_t bytes_ = 0;
  };

  explicit BodyBudget(std::size_t per_account = kPerAccount, std::size_t total = kTotal)
      : per_account_(per_account), total_(total) {}

  // A new, empty hold for a body of `owner`'s. The budget must outlive it.
  Hold hold(std::string owner) { return Hold(this, std::move(owner)); }

  std::size_t held() const;

 private:
  Verdict take(const std::string& owner, std::size_t bytes);
  void give_back(const std::string& owner, std::size_t bytes);

  const std::size_t per_account_;
  const std::size_t total_;
  mutable base::Mutex mutex_;
  std::unordered_map<std::string, std::size_t> by_owner_ QZ_GUARDED_BY(mutex_);
  std::size_t held_ QZ_GUARDED_BY(mutex_) = 0;
};

}  // namespace http
