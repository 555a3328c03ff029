#include "http/body_budget.h"

#include <utility>

namespace http {

BodyBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      owner_(std::move(other.owner_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Must come first: the old bytes can only be returned while budget_ and owner_ still name
    // where they were counted.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    owner_ = std::move(other.owner_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyBudget::Verdict BodyBudget::Hold::take(std::size_t bytes) {
  // Without a budget, as after a move, everything is granted and nothing counted.
  if (budget_ == nullptr) return Verdict::kTaken;
  const Verdict verdict = budget_->take(owner_, bytes);
  if (verdict == Verdict::kTaken) bytes_ += bytes;
  return verdict;
}

void BodyBudget::Hold::release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give_back(owner_, bytes_);
  // Makes a second release a no-op; budget_ stays, so the hold can take again.
  bytes_ = 0;
}

std::size_t BodyBudget::held() const {
  base::MutexLock lock(mutex_);
  return held_;
}

BodyBudget::Verdict BodyBudget::take(const std::string& owner, std::size_t bytes) {
  base::MutexLock lock(mutex_);
  auto found = by_owner_.find(owner);
  const std::size_t owners = found == by_owner_.end() ? 0 : found->second;
  if (owners + bytes > per_account_) return Verdict::kAccountFull;
  if (held_ + bytes > total_) return Verdict::kServiceFull;
  if (found == by_owner_.end()) {
    by_owner_.emplace(owner, bytes);
  } else {
    found->second += bytes;
  }
  held_ += bytes;
  return Verdict::kTaken;
}

void BodyBudget::give_back(const std::string& owner, std::size_t bytes) {
  base::MutexLock lock(mutex_);
  auto found = by_owner_.find(owner);
  if (found == by_owner_.end()) return;
  found->second -= bytes;
  held_ -= bytes;
  if (found->second == 0) by_owner_.erase(found);
}

}  // namespace http
