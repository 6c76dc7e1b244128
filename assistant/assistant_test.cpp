#include "assistant/assistant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "assistant/scripted/scripted_model.h"

namespace brivantelo::assistant {
namespace {

// An input of `size` bytes that records every read asked of it.
struct Input {
  std::size_t size;
  std::size_t at = 0;
  std::size_t largest_step = 1 << 30;  // bytes handed out per read at most
  std::vector<std::size_t> asked;
  bool asked_past_limit = false;  // a read that could bring the total past the limit

  ReadFn Fn() {
    return [this](char* buffer, std::size_t want) -> std::ptrdiff_t {
      asked.push_back(want);
      if (at + want > kMaxRequestBytes + 1) asked_past_limit = true;
      const std::size_t give = std::min({want, size - at, largest_step});
      std::fill_n(buffer, give, ' ');
      at += give;
      return static_cast<std::ptrdiff_t>(give);
    };
  }
};

TEST(AssistantTest, ReadsInBoundedChunks) {
  struct Row {
    const char* name;
    std::size_t size;
    bool accepted;
  };
  const Row rows[] = {
      {"empty", 0, true},
      {"exactly the largest request", kMaxRequestBytes, true},
      {"one byte more", kMaxRequestBytes + 1, false},
      {"far more", 3 * kMaxRequestBytes, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Input input{row.size};
    const std::optional<std::string> bytes = ReadRequestBytes(input.Fn());
    EXPECT_EQ(bytes.has_value(), row.accepted);
    if (bytes) {
      EXPECT_EQ(bytes->size(), row.size);
    }
    for (std::size_t n : input.asked) ASSERT_LE(n, kReadChunkBytes);
    EXPECT_FALSE(input.asked_past_limit);
    EXPECT_LE(input.at, kMaxRequestBytes + 1);
  }
}

TEST(AssistantTest, CollectsShortReadsAndRefusesAFailedRead) {
  Input trickle{100'000};
  trickle.largest_step = 7;
  const auto bytes = ReadRequestBytes(trickle.Fn());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 100'000u);

  int calls = 0;
  const ReadFn failing = [&calls](char*, std::size_t) -> std::ptrdiff_t {
    return ++calls == 1 ? 5 : -1;
  };
  EXPECT_FALSE(ReadRequestBytes(failing).has_value());
}

TEST(AssistantTest, UnavailableReasonNamesEveryState) {
  struct Row {
    const char* name;
    Availability availability;
    std::set<std::string> locales;
    std::optional<std::string> reason;
  };
  const Row rows[] = {
      {"usable", Availability::Available(), {"es_ES"}, std::nullopt},
      {"no Spanish",
       Availability::Available(),
       {"en_US", "es_MX"},
       "El modelo de este Mac aún no admite español."},
      {"device",
       Availability::Unavailable(UnavailableReason::kDeviceNotEligible),
       {"es_ES"},
       "Este Mac no es compatible con Apple Intelligence."},
      {"not enabled",
       Availability::Unavailable(UnavailableReason::kAppleIntelligenceNotEnabled),
       {"es_ES"},
       "Activa Apple Intelligence en Ajustes del Sistema."},
      {"not ready",
       Availability::Unavailable(UnavailableReason::kModelNotReady),
       {"es_ES"},
       "El modelo local aún se está preparando. Vuelve a intentarlo más tarde."},
      {"other",
       Availability::Unavailable(UnavailableReason::kOther),
       {"es_ES"},
       "Apple Intelligence no está disponible en este Mac."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModel model;
    model.SetAvailability(row.availability).SetSupportedLocales(row.locales);
    EXPECT_EQ(unavailableReason(model), row.reason);
  }
  EXPECT_EQ(unavailableReason(SystemLanguageModel()),
            "Apple Intelligence no está disponible en este Mac.");
}

TEST(AssistantTest, SerializeFallsBackToTheFixedText) {
  const std::string fixed(kInvalidAnswerText);
  nlohmann::json at_limit = {{"text", ""}};
  at_limit["text"] = std::string(kMaxAnswerBytes - at_limit.dump().size(), 'a');
  EXPECT_EQ(Assistant::Serialize(at_limit).size(), kMaxAnswerBytes);
  at_limit["text"] = at_limit["text"].get<std::string>() + "a";
  EXPECT_EQ(Assistant::Serialize(at_limit), fixed);
  EXPECT_EQ(Assistant::Serialize(nlohmann::json{{"text", "\xff"}}), fixed) << "not UTF-8";
}

}  // namespace
}  // namespace brivantelo::assistant
