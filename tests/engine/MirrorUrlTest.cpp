// The mirror URL rule: what is accepted, and that each refusal says why.
#include <gtest/gtest.h>

#include <string>

#include "engine/uMirrorUrl.h"

namespace fetchwell::test {
namespace {

struct TUrlCase {
  const char* Url;
  bool Accepted;
  const char* Why;  // a part of the reason given for a refusal
};

class MirrorUrl : public ::testing::TestWithParam<TUrlCase> {};

TEST_P(MirrorUrl, IsJudgedWithItsReason) {
  const TUrlCase& c = GetParam();
  std::string why = "untouched";
  EXPECT_EQ(IsMirrorUrl(c.Url, &why), c.Accepted) << c.Url;
  if (c.Accepted) {
    EXPECT_EQ(why, "untouched") << "an accepted URL leaves the reason alone";
  } else {
    EXPECT_NE(why.find(c.Why), std::string::npos) << c.Url << ": " << why;
  }
  EXPECT_EQ(IsMirrorUrl(c.Url), c.Accepted) << "the reason is optional";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorUrl,
    ::testing::Values(
        TUrlCase{"http://127.0.0.1:18081/ef/20081112/ef_setup_3.0.0.exe", true, ""},
        TUrlCase{"https://mirror.example.org/pub/game.bin", true, ""},
        TUrlCase{"https://host", true, ""}, TUrlCase{"HTTP://Host.Example/x", true, ""},
        TUrlCase{"http://user:secret@host:8080/x", true, ""},
        TUrlCase{"http://[::1]:8080/x", true, ""}, TUrlCase{"http://[::1]/x", true, ""},
        TUrlCase{"http://host/a?b=c#d", true, ""}, TUrlCase{"http://host:65535/", true, ""},
        TUrlCase{"ftp://x/y", false, "http"}, TUrlCase{"file:///etc/passwd", false, "http"},
        TUrlCase{"not a url", false, "space"}, TUrlCase{"notaurl", false, "http"},
        TUrlCase{"", false, "http"}, TUrlCase{"//host/x", false, "http"},
        TUrlCase{"http:/host/x", false, "http"}, TUrlCase{"httpx://host/x", false, "http"},
        TUrlCase{"http://", false, "no host"}, TUrlCase{"https://", false, "no host"},
        TUrlCase{"http:///path", false, "no host"}, TUrlCase{"http://:8080/x", false, "no host"},
        TUrlCase{"http://user@/x", false, "no host"}, TUrlCase{"http://?q", false, "no host"},
        TUrlCase{"http://host:/x", false, "port"}, TUrlCase{"http://host:0/x", false, "port"},
        TUrlCase{"http://host:65536/x", false, "port"},
        TUrlCase{"http://host:80x/x", false, "port"},
        TUrlCase{"http://host:123456/x", false, "port"}, TUrlCase{"http://[::1/x", false, "]"},
        TUrlCase{"http://[::1]x/x", false, "IPv6"}, TUrlCase{"http://[]/x", false, "no host"},
        TUrlCase{"http://a:b:80/x", false, "host"}, TUrlCase{" http://host/x", false, "space"},
        TUrlCase{"http://host/a file.bin", false, "space"},
        TUrlCase{"http://host/x\n", false, "control"},
        TUrlCase{"http://ho\tst/x", false, "control"}),
    [](const ::testing::TestParamInfo<TUrlCase>& info) {
      return std::to_string(info.index) + (info.param.Accepted ? "_Accepted" : "_Refused");
    });

}  // namespace
}  // namespace fetchwell::test
