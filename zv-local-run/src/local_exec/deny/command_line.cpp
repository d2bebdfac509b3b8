// Splitting a command line into simple commands the way a shell reads it, closely enough for
// the deny rules: words with quotes resolved, here-strings and here-document bodies as the
// command's inputs, pipes, and the texts of command substitutions.

#include <algorithm>
#include <string>
#include <vector>

#include "local_exec/deny/deny.h"
#include "unicode/case.h"
#include "unicode/text.h"

namespace deny {

namespace {

bool heredoc_delim_end(char32_t c) {
  return unicode::is_white_space(c) || c == '&' || c == '(' || c == ')' || c == ';' || c == '<' || c == '>' ||
         c == '|';
}

class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  SplitLine run() {
    std::size_t n = s_.size();
    while (i_ < n) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        finish_seg();
        read_bodies();
      } else if (c == ';' || c == '(' || c == ')') {
        ++i_;
        finish_seg();
      } else if (c == '&') {
        if (i_ + 1 < n && s_[i_ + 1] == '>') {
          finish_word();
          word_ = "&>";
          in_word_ = true;
          i_ += 2;
        } else {
          finish_seg();
          i_ += i_ + 1 < n && s_[i_ + 1] == '&' ? 2 : 1;
        }
      } else if (c == '|') {
        finish_seg();
        if (i_ + 1 < n && s_[i_ + 1] == '|') {
          i_ += 2;
        } else {
          seg_.piped = true;
          ++i_;
        }
      } else if (c == '\'') {
        std::size_t j = s_.find('\'', i_ + 1);
        std::size_t end = j == std::string_view::npos ? n : j;
        word_.append(s_.substr(i_ + 1, end - i_ - 1));
        in_word_ = true;
        i_ = j == std::string_view::npos ? n : j + 1;
      } else if (c == '"') {
        double_quoted();
      } else if ((c == '$' && i_ + 1 < n && s_[i_ + 1] == '(') || c == '`') {
        i_ = substitution(i_);
      } else if (c == '\\') {
        if (i_ + 1 >= n) {
          ++i_;
        } else if (s_[i_ + 1] == '\n') {
          i_ += 2;
        } else {
          std::size_t k = i_ + 1;
          unicode::next_char(s_, k);
          word_.append(s_.substr(i_ + 1, k - i_ - 1));
          in_word_ = true;
          i_ = k;
        }
      } else if (c == '#' && !in_word_) {
        std::size_t j = s_.find('\n', i_);
        i_ = j == std::string_view::npos ? n : j;
      } else if (c == '<' && !in_word_ && i_ + 1 < n && s_[i_ + 1] == '<') {
        here_operator();
      } else {
        std::size_t k = i_;
        char32_t ch = unicode::next_char(s_, k);
        if (unicode::is_white_space(ch)) {
          finish_word();
        } else {
          word_.append(s_.substr(i_, k - i_));
          in_word_ = true;
        }
        i_ = k;
      }
    }
    finish_seg();
    return std::move(out_);
  }

 private:
  void finish_word() {
    if (!in_word_) return;
    if (here_string_) {
      seg_.inputs.push_back(std::move(word_));
      here_string_ = false;
    } else {
      seg_.words.push_back(std::move(word_));
    }
    word_.clear();
    in_word_ = false;
  }

  void finish_seg() {
    finish_word();
    if (!seg_.words.empty() || !seg_.inputs.empty()) out_.segs.push_back(std::move(seg_));
    seg_ = Seg{};
  }

  // The bodies of the pending here-documents, from the lines after the newline just read.
  void read_bodies() {
    std::size_t n = s_.size();
    for (const auto& d : pending_) {
      std::string body;
      while (i_ < n) {
        std::size_t j = s_.find('\n', i_);
        std::string_view line = s_.substr(i_, j == std::string_view::npos ? n - i_ : j - i_);
        i_ = j == std::string_view::npos ? n : j + 1;
        std::string_view bare = line;
        while (!bare.empty() && bare.front() == '\t') bare.remove_prefix(1);
        if (bare == d) break;
        body.append(line);
        body += '\n';
      }
      if (!out_.segs.empty()) out_.segs.back().inputs.push_back(std::move(body));
    }
    pending_.clear();
  }

  void double_quoted() {
    std::size_t n = s_.size();
    std::size_t j = i_ + 1;
    while (j < n && s_[j] != '"') {
      char c = s_[j];
      if (c == '\\' && j + 1 < n &&
          (s_[j + 1] == '"' || s_[j + 1] == '$' || s_[j + 1] == '\\' || s_[j + 1] == '`')) {
        word_ += s_[j + 1];
        j += 2;
      } else if ((c == '$' && j + 1 < n && s_[j + 1] == '(') || c == '`') {
        j = substitution(j);
      } else {
        word_ += c;
        ++j;
      }
    }
    in_word_ = true;
    i_ = j < n ? j + 1 : n;
  }

  // A substitution opening at `at`: its inner text is kept, the word gets "_sub_"; returns
  // where reading goes on.
  std::size_t substitution(std::size_t at) {
    std::size_t n = s_.size();
    std::size_t next;
    if (s_[at] == '`') {
      std::size_t j = s_.find('`', at + 1);
      out_.substitutions.emplace_back(s_.substr(at + 1, (j == std::string_view::npos ? n : j) - at - 1));
      next = j == std::string_view::npos ? n : j + 1;
    } else {
      std::size_t k = at + 2;
      int depth = 1;
      std::size_t close = n;
      while (k < n) {
        char c = s_[k];
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) {
            close = k;
            break;
          }
        } else if (c == '"') {
          ++k;
          while (k < n && s_[k] != '"') k += s_[k] == '\\' ? 2 : 1;
        } else if (c == '\'') {
          std::size_t q = s_.find('\'', k + 1);
          k = q == std::string_view::npos ? n : q;
        } else if (c == '\\') {
          ++k;
        }
        ++k;
      }
      out_.substitutions.emplace_back(s_.substr(at + 2, std::min(close, n) - at - 2));
      next = close < n ? close + 1 : n;
    }
    word_ += "_sub_";
    in_word_ = true;
    return next;
  }

  void here_operator() {
    std::size_t n = s_.size();
    if (i_ + 2 < n && s_[i_ + 2] == '<') {
      here_string_ = true;
      i_ += 3;
      return;
    }
    i_ += 2;
    if (i_ < n && s_[i_] == '-') ++i_;
    std::string delim = heredoc_delimiter(s_, i_);
    if (!delim.empty()) pending_.push_back(std::move(delim));
    in_word_ = false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string word_;
  bool in_word_ = false;
  bool here_string_ = false;
  Seg seg_;
  SplitLine out_;
  std::vector<std::string> pending_;
};

}  // namespace

SplitLine split(std::string_view text) { return Splitter(text).run(); }

std::string heredoc_delimiter(std::string_view s, std::size_t& i) {
  std::size_t n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::string delim;
  if (i < n && (s[i] == '"' || s[i] == '\'')) {
    std::size_t j = s.find(s[i], i + 1);
    delim = std::string(s.substr(i + 1, (j == std::string_view::npos ? n : j) - i - 1));
    i = j == std::string_view::npos ? n : j + 1;
    return delim;
  }
  while (i < n) {
    std::size_t k = i;
    char32_t ch = unicode::next_char(s, k);
    if (heredoc_delim_end(ch)) break;
    if (ch != '\\') delim.append(s.substr(i, k - i));
    i = k;
  }
  return delim;
}

}  // namespace deny
