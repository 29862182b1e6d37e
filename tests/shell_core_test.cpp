// The shell core on its in-memory backend: managed state, locks, the main thread, commands
// and events; the pixels of the areas a page draws.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "shell/core/app.h"
#include "shell/core/drawn_shape.h"
#include "shell/core/event_plugin.h"
#include "shell/core/json.h"
#include "shell/core/lock.h"
#include "shell/core/rate_limit.h"
#include "shell/testing/test_platform.h"

namespace {

struct Recorded {
  std::optional<bool> ok;
  std::string payload;
};

shell::Invoke invoke(std::string command, std::string args, std::shared_ptr<Recorded> out,
                     std::string label = "panel") {
  return {std::move(command), std::move(args), std::move(label), true,
          shell::Reply([out](bool ok, std::string payload) {
            out->ok = ok;
            out->payload = std::move(payload);
          })};
}

struct Counter {
  int value = 0;
};

class ShellCore : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::AppBuilder builder(platform);
    builder.invoke_handler([this](const shell::App&, shell::Invoke& call) {
      if (call.command != "echo") return false;
      handled.push_back(call.args_json);
      call.reply.resolve(call.args_json);
      return true;
    });
    shell::AppContext context;
    shell::WindowConfig panel;
    panel.label = "panel";
    shell::WindowConfig other;
    other.label = "other";
    context.windows = {panel, other};
    for (const char* command : {"plugin:event|listen", "plugin:event|unlisten"})
      context.permissions.grants.push_back({command, {"panel"}, {}, true, std::nullopt});
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built);
    app.emplace(*built);
    ASSERT_TRUE(app->launch_for_test());
  }

  std::shared_ptr<shell::testing::TestPlatform> platform = std::make_shared<shell::testing::TestPlatform>();
  std::optional<shell::App> app;
  std::vector<std::string> handled;
};

}  // namespace

TEST_F(ShellCore, ManagedStateByTypeAndMissingStateNamesIt) {
  EXPECT_TRUE(app->manage(std::make_shared<Counter>()));
  EXPECT_FALSE(app->manage(std::make_shared<Counter>()));
  app->state<Counter>().value = 3;
  EXPECT_EQ(app->state<Counter>().value, 3);
  try {
    app->state<std::string>();
    FAIL() << "no error";
  } catch (const shell::ProgrammingError& error) {
    EXPECT_NE(std::string(error.what()).find("std::"), std::string::npos) << error.what();
  }
}

TEST(Guarded, AHolderThatFailsPoisonsTheLock) {
  shell::Guarded<int> guarded("timer lock", 1);
  try {
    auto held = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  try {
    guarded.lock();
    FAIL() << "no error";
  } catch (const shell::ProgrammingError& error) {
    EXPECT_STREQ(error.what(), "timer lock");
  }
}

TEST_F(ShellCore, MainThreadPostsRunAtOnceThereAndQueueElsewhere) {
  int ran = 0;
  app->run_on_main_thread([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  std::thread([&] { app->run_on_main_thread([&] { ++ran; }); }).join();
  EXPECT_EQ(ran, 1);
  platform->run_until_idle();
  EXPECT_EQ(ran, 2);

  std::optional<int> answer;
  std::thread worker([&] { answer = app->run_sync([] { return 42; }); });
  platform->run_until([&] { return answer.has_value(); });
  worker.join();
  EXPECT_EQ(answer, 42);
}

TEST_F(ShellCore, CommandsReachTheHandlerAndUnknownOnesAreRejected) {
  auto echoed = std::make_shared<Recorded>();
  app->handle_invoke(invoke("echo", "{\"a\":1}", echoed));
  EXPECT_EQ(echoed->ok, true);
  EXPECT_EQ(echoed->payload, "{\"a\":1}");

  auto unknown = std::make_shared<Recorded>();
  app->handle_invoke(invoke("nope", "{}", unknown));
  EXPECT_EQ(unknown->ok, false);
  EXPECT_EQ(unknown->payload, "command nope not found");
  EXPECT_EQ(handled.size(), 1u);
}

TEST_F(ShellCore, PluginCommandsPassThePermissionCheck) {
  auto listened = std::make_shared<Recorded>();
  app->handle_invoke(invoke("plugin:event|listen", R"({"event":"panel-shown","target":{"kind":"Any"}})", listened));
  EXPECT_EQ(listened->ok, true);

  auto other_window = std::make_shared<Recorded>();
  app->handle_invoke(invoke("plugin:event|listen", R"({"event":"panel-shown"})", other_window, "other"));
  EXPECT_EQ(other_window->ok, false);

  auto opener = std::make_shared<Recorded>();
  app->handle_invoke(invoke("plugin:opener|open_url", R"({"url":"https://example.com"})", opener));
  EXPECT_EQ(opener->ok, false);

  auto bad_args = std::make_shared<Recorded>();
  app->handle_invoke(invoke("plugin:event|listen", R"({"event":5})", bad_args));
  EXPECT_EQ(bad_args->ok, false);
  EXPECT_EQ(bad_args->payload, "invalid args `event` for command `plugin:event|listen`: missing or not a string");
}

TEST_F(ShellCore, EventsReachOnlyListeningWindowsWithTheLabel) {
  auto panel = platform->test_window("panel");
  auto other = platform->test_window("other");
  ASSERT_TRUE(app->emit_to("panel", "panel-shown"));
  platform->run_until_idle();
  EXPECT_TRUE(panel->scripts.empty());  // nobody listens yet

  auto listened = std::make_shared<Recorded>();
  app->handle_invoke(invoke("plugin:event|listen", R"({"event":"panel-shown"})", listened));
  ASSERT_TRUE(app->emit_to("panel", "panel-shown"));
  ASSERT_TRUE(app->emit_to("panel", "panel-hidden"));
  platform->run_until_idle();
  ASSERT_EQ(panel->scripts.size(), 1u);
  EXPECT_EQ(panel->scripts[0], shell::event_delivery_script("panel-shown"));
  EXPECT_TRUE(other->scripts.empty());

  app->handle_invoke(invoke("plugin:event|unlisten", "{\"event\":\"panel-shown\",\"eventId\":" + listened->payload + "}",
                            std::make_shared<Recorded>()));
  ASSERT_TRUE(app->emit_to("panel", "panel-shown"));
  platform->run_until_idle();
  EXPECT_EQ(panel->scripts.size(), 1u);
  EXPECT_FALSE(app->emit_to("panel", "bad name\");alert(1);//"));

  app->handle_invoke(invoke("plugin:event|listen", R"({"event":"panel-shown"})", std::make_shared<Recorded>()));
  app->forget_listeners("panel");  // the page loaded anew
  ASSERT_TRUE(app->emit_to("panel", "panel-shown"));
  platform->run_until_idle();
  EXPECT_EQ(panel->scripts.size(), 1u);
}

TEST(Reply, AnUnansweredCallRejectsInsteadOfHanging) {
  auto out = std::make_shared<Recorded>();
  { auto call = invoke("x", "{}", out); }
  EXPECT_EQ(out->ok, false);
  EXPECT_EQ(shell::invalid_args_error("kind", "set_shortcut", "unknown variant"),
            "invalid args `kind` for command `set_shortcut`: unknown variant");
}

// Objects and arrays count alike, at any place in the document, and a reader's own callback
// still sees every event.
TEST(ParseJson, RefusesNestingPastTheLimitAndPassesTheRestAsTheLibraryReadsIt) {
  const int limit = shell::kJsonNestingLimit;
  auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto objects = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
  };
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {arrays(limit), true},
      {arrays(limit + 1), false},
      {objects(limit), true},
      {objects(limit + 1), false},
      {R"({"flat":[1,2],"deep":)" + arrays(limit) + "}", false},
      {R"({"flat":[1,2],"deep":)" + arrays(limit - 1) + "}", true},
      {R"(["[[[[[[[[[[", {"}}}}": "]]]]"}])", true},
      {"[1,", false},
  };
  for (const auto& c : cases) {
    auto parsed = shell::parse_json(c.text);
    EXPECT_EQ(!parsed.is_discarded(), c.read) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
    if (c.read) { EXPECT_EQ(parsed, nlohmann::json::parse(c.text)); }
  }

  int keys = 0;
  auto count_keys = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::key) ++keys;
    return true;
  };
  auto counted = shell::parse_json(R"({"a":1,"b":{"c":2}})", count_keys);
  EXPECT_EQ(counted, nlohmann::json({{"a", 1}, {"b", {{"c", 2}}}}));
  EXPECT_EQ(keys, 3);
}

TEST(RateLimit, AllowsCountEventsInAnyWindowAndSchedulesTheRest) {
  using namespace std::chrono_literals;
  const shell::Instant start{};
  shell::RateLimit limit(3, 60s);
  struct Step {
    std::chrono::seconds asked, happens;
  };
  const Step steps[] = {
      {0s, 0s}, {1s, 1s}, {2s, 2s},  // three at once
      {3s, 60s},                     // the fourth waits until the first is a minute old
      {61s, 61s},                    // the second is a minute old by then
      {62s, 62s},                    // and so is the third
      {63s, 120s},                   // the fourth counts from its turn (60 s), not from 3 s
      {500s, 500s}, {501s, 501s}, {502s, 502s},
  };
  for (const Step& step : steps)
    EXPECT_EQ(limit.next(start + step.asked), start + step.happens) << "asked at " << step.asked.count() << " s";
}

namespace {

// The window's pixels that the rectangles cover, row by row.
std::vector<std::vector<bool>> covered(const std::vector<shell::PixelRect>& rects, int width, int height) {
  std::vector<std::vector<bool>> pixels(height, std::vector<bool>(width, false));
  for (const shell::PixelRect& r : rects)
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) pixels.at(y).at(x) = true;
  return pixels;
}

// A row's covered span, as [first, last + 1); {0, 0} when none is.
std::pair<int, int> span(const std::vector<bool>& row) {
  auto first = std::find(row.begin(), row.end(), true);
  if (first == row.end()) return {0, 0};
  auto last = std::find(row.rbegin(), row.rend(), true);
  return {static_cast<int>(first - row.begin()), static_cast<int>(row.rend() - last)};
}

}  // namespace

TEST(DrawnPixels, ARoundedCardItsCornersAlongTheArcAndEdgesTakenAsToldFrom) {
  using Edge = shell::DrawnAreas::Edge;
  // The card as the page draws it, from the top edge, and the same told from the bottom edge
  // of a 320-pixel window.
  for (const shell::DrawnAreas& drawn : {shell::DrawnAreas{{{32, 8, 416, 200, 16}}, Edge::top},
                                         shell::DrawnAreas{{{32, 8 - 320, 416, 200, 16}}, Edge::bottom}}) {
    auto rects = shell::drawn_pixels(drawn, 480, 320);
    EXPECT_LE(rects.size(), 2u * 16 + 1);
    auto pixels = covered(rects, 480, 320);
    EXPECT_EQ(span(pixels[7]), std::pair(0, 0));
    EXPECT_EQ(span(pixels[208]), std::pair(0, 0));
    EXPECT_EQ(span(pixels[100]), std::pair(32, 448)) << "the straight middle";
    // The first row keeps about the middle: the arc leaves it 16 - sqrt(16² - 15.5²) ≈ 12 in.
    EXPECT_EQ(span(pixels[8]), std::pair(32 + 12, 448 - 12));
    EXPECT_EQ(span(pixels[207]), std::pair(32 + 12, 448 - 12));
    EXPECT_EQ(span(pixels[8 + 16]), std::pair(32, 448));
    for (int row = 9; row < 8 + 16; ++row) {
      EXPECT_LE(span(pixels[row]).first, span(pixels[row - 1]).first) << "the arc widens row by row: " << row;
    }
  }
  // Nothing drawn, and areas of no size, cover nothing.
  EXPECT_TRUE(shell::drawn_pixels({}, 480, 320).empty());
  EXPECT_TRUE(shell::drawn_pixels({{{10, 10, 0, 50, 4}, {10, 10, 50, -5, 4}}}, 480, 320).empty());
}

// Whatever the numbers, an area is cut to the window before anything is built: the rectangles
// lie inside it, and there are at most one per window row and area, plus one for the middle.
TEST(DrawnPixels, HostileAreasAreCutToTheWindowInBoundedWork) {
  constexpr int width = 544, height = 1200;
  const std::vector<shell::RoundedRect> tall_rounded(16, {0, 0, 480, 65536, 240});
  struct Case {
    const char* name;
    std::vector<shell::RoundedRect> areas;
    long covered_pixels;  // of the window; -1: some
  };
  const Case cases[] = {
      // A circle around the window's corner: the whole window lies inside it.
      {"a circle of radius 1e9", {{-1e9, -1e9, 2e9, 2e9, 1e9}}, long{width} * height},
      {"65,536 rows, rounded", {tall_rounded[0]}, -1},
      {"16 areas of 65,536 rows", tall_rounded, -1},
      {"65,536 wide", {{0, 0, 65536, 10, 0}}, long{width} * 10},
      {"beyond the window's right", {{20000, 0, 100, 10, 0}}, 0},
      {"beyond 16 bits at scale 2", {{0, 0, 100, 10, 0}, {20000, 0, 100, 10, 0}}, 100 * 10},
      // Ending at the window's edge, and a corner of a radius of 8.5e307, whose arc is far in.
      {"the largest numbers", {{-1.7e308, -1.7e308, 1.7e308, 1.7e308, 1.7e308}, {0, 0, 1.7e308, 1.7e308, 1.7e308}}, 0},
      {"wider than the window, its corners outside", {{-100, 50, 800, 100, 30}}, long{width} * 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rects = shell::drawn_pixels({c.areas}, width, height);
    EXPECT_LE(rects.size(), c.areas.size() * (height + 1));
    auto outside = std::find_if(rects.begin(), rects.end(), [&](const shell::PixelRect& r) {
      return r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x + r.width > width || r.y + r.height > height;
    });
    if (outside != rects.end()) {
      ADD_FAILURE() << "outside the window: " << outside->x << "," << outside->y << " " << outside->width << "x"
                    << outside->height;
      continue;
    }
    auto pixels = covered(rects, width, height);
    long count = 0;
    for (const auto& row : pixels) count += std::count(row.begin(), row.end(), true);
    if (c.covered_pixels >= 0) EXPECT_EQ(count, c.covered_pixels);
    else EXPECT_GT(count, 0);
  }
  // The tall area's top corners are round, and its middle fills the window's rows below them.
  auto pixels = covered(shell::drawn_pixels({{tall_rounded[0]}}, width, height), width, height);
  EXPECT_GT(span(pixels[0]).first, 100);
  EXPECT_EQ(span(pixels[height - 1]), std::pair(0, 480));
}
