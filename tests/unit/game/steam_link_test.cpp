#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "game/game.h"

namespace mirel {
namespace {

// A compatdata folder's name becomes part of a link that the desktop opens: only an app id may.
TEST(SteamGameLinkTest, OnlyAppIdsMakeALink) {
  const struct {
    std::string app;
    std::optional<std::string> want;
  } cases[] = {
      {"1234", "steam://rungameid/1234"},
      {"4294967295", "steam://rungameid/4294967295"},
      {"", std::nullopt},
      {"12345678901", std::nullopt},
      {"0x10", std::nullopt},
      {"12/../../x", std::nullopt},
      {"1234 --x", std::nullopt},
      {"pfx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(steamGameLink(c.app), c.want) << '"' << c.app << '"';
}

}  // namespace
}  // namespace mirel
