// A caption: a string that tells the control holding it when it changes, so
// a label that sizes itself follows a new caption at once and form code can
// read the new width on the next line. Otherwise it reads like a std::string.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace zeffra::ui {

class Control;

class Text {
 public:
  Text() = default;
  Text(const char* value) : value_(value ? value : "") {}  // NOLINT: implicit on purpose
  Text(std::string value) : value_(std::move(value)) {}    // NOLINT
  Text(std::string_view value) : value_(value) {}          // NOLINT
  // Copies the value only; the copy belongs to no control.
  Text(const Text& other) : value_(other.value_) {}

  Text& operator=(const Text& other) {
    assign(other.value_);
    return *this;
  }
  Text& operator=(std::string value) {
    assign(std::move(value));
    return *this;
  }
  Text& operator=(const char* value) {
    assign(value ? std::string(value) : std::string());
    return *this;
  }
  Text& operator=(std::string_view value) {
    assign(std::string(value));
    return *this;
  }
  Text& operator+=(std::string_view more) {
    assign(value_ + std::string(more));
    return *this;
  }

  operator const std::string&() const { return value_; }  // NOLINT
  const std::string& str() const { return value_; }
  const char* c_str() const { return value_.c_str(); }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  char operator[](std::size_t i) const { return value_[i]; }
  std::string substr(std::size_t pos, std::size_t n = std::string::npos) const {
    return pos > value_.size() ? std::string() : value_.substr(pos, n);
  }

  friend bool operator==(const Text& a, const Text& b) { return a.value_ == b.value_; }
  friend bool operator==(const Text& a, const char* b) { return a.value_ == (b ? b : ""); }
  friend bool operator==(const Text& a, const std::string& b) { return a.value_ == b; }
  friend bool operator==(const Text& a, std::string_view b) { return a.value_ == b; }

  friend std::string operator+(const Text& a, const Text& b) { return a.value_ + b.value_; }
  friend std::string operator+(const Text& a, const char* b) { return a.value_ + b; }
  friend std::string operator+(const char* a, const Text& b) { return a + b.value_; }
  friend std::string operator+(const Text& a, const std::string& b) { return a.value_ + b; }
  friend std::string operator+(const std::string& a, const Text& b) { return a + b.value_; }
  friend std::string operator+(const Text& a, char b) { return a.value_ + b; }
  friend std::string operator+(char a, const Text& b) { return a + b.value_; }

  friend std::ostream& operator<<(std::ostream& out, const Text& t) { return out << t.value_; }

 private:
  friend class Control;
  void assign(std::string value);

  std::string value_;
  Control* owner_ = nullptr;
};

}  // namespace zeffra::ui
