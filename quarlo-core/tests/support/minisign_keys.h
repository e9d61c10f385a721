// A minisign key pair made by Debian's `minisign` in a temporary folder,
// and signatures made by it: the independent reference for our verifier.
#pragma once

#include <string>

#include "support/test_support.h"

namespace quarlo::test {

class MinisignKeys {
 public:
  MinisignKeys();
  bool ok() const { return !public_text_.empty(); }
  // The public-key file's text, and its standard Base64 (the build setting's form).
  const std::string& public_text() const { return public_text_; }
  std::string public_base64() const;
  // The signature file's text for `data`: prehashed (minisign's default) or
  // legacy (-l), with the given trusted comment.
  std::string sign(const std::string& data, const std::string& trusted_comment,
                   bool prehashed = true) const;
  // Signs a file in place of reading it into memory.
  std::string sign_file(const std::string& path, const std::string& trusted_comment,
                        bool prehashed = true) const;

 private:
  TempDir dir_;
  std::string public_text_;
};

// "timestamp:<n>\tfile:<name>", the trusted comment minisign writes by default.
std::string minisign_comment(const std::string& file_name);

}  // namespace quarlo::test
