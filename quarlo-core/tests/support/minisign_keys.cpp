#include "support/minisign_keys.h"

#include <gtest/gtest.h>

#include "lib/encoding.h"

namespace quarlo::test {

MinisignKeys::MinisignKeys() {
  auto r = run_process({"minisign", "-G", "-W", "-p", dir_.file("key.pub"), "-s", dir_.file("key.sec")});
  if (r.status != 0) {
    ADD_FAILURE() << "minisign -G failed: " << r.err;
    return;
  }
  public_text_ = file_text(dir_.file("key.pub"));
}

std::string MinisignKeys::public_base64() const { return base64_encode(public_text_); }

std::string MinisignKeys::sign(const std::string& data, const std::string& trusted_comment,
                               bool prehashed) const {
  put_file(dir_.file("data"), data);
  return sign_file(dir_.file("data"), trusted_comment, prehashed);
}

std::string MinisignKeys::sign_file(const std::string& path, const std::string& trusted_comment,
                                    bool prehashed) const {
  std::vector<std::string> argv{"minisign", "-S", "-s", dir_.file("key.sec"), "-m", path,
                                "-x",       dir_.file("data.sig"), "-t", trusted_comment};
  if (!prehashed) argv.insert(argv.begin() + 2, "-l");
  auto r = run_process(argv);
  if (r.status != 0) ADD_FAILURE() << "minisign -S failed: " << r.err;
  return file_text(dir_.file("data.sig"));
}

std::string minisign_comment(const std::string& file_name) {
  return "timestamp:1765900000\tfile:" + file_name;
}

}  // namespace quarlo::test
