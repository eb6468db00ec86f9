// The call log of the recording doubles: every call with its name and its
// arguments as texts, for tests that check what a component asked of its
// neighbours.
#pragma once

#include <concepts>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillora::tests::testdevice {

struct Call {
  std::string method;
  std::vector<std::string> args;
};

class Recorder {
 public:
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The calls of one method, in order.
  std::vector<Call> CallsOf(std::string_view method) const {
    std::lock_guard lk(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  size_t Count(std::string_view method) const { return CallsOf(method).size(); }
  // The method names in call order.
  std::vector<std::string> Methods() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.method);
    return out;
  }
  void ResetCalls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 protected:
  // Records a call; arguments that have no text form show as "?".
  template <typename... A>
  void Rec(std::string_view method, const A&... args) {
    Call c{std::string(method), {Text(args)...}};
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }

  // Records a call whose arguments are texts already.
  void RecTexts(std::string_view method, std::vector<std::string> args) {
    std::lock_guard lk(mu_);
    calls_.push_back(Call{std::string(method), std::move(args)});
  }

  template <typename T>
  static std::string Text(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
      return std::to_string(static_cast<int64_t>(v));
    } else if constexpr (std::is_arithmetic_v<T>) {
      return std::to_string(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      std::string out;
      for (const auto& s : v) {
        if (!out.empty()) out += ",";
        out += s;
      }
      return out;
    } else {
      return "?";
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

}  // namespace quillora::tests::testdevice
