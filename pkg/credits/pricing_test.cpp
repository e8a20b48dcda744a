/*
 * Checks the calculator that turns prompt and completion token counts into dollar costs. The tests
 * cover priced examples with rounding, the error messages for negative counts and unpriced models,
 * the built-in price rows, and the rounding helper by itself. Expected failures are read through
 * error(), so a call that succeeds there does not pass.
 */
#include "pkg/credits/pricing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace quirn::credits {
namespace {

TEST(PricingCalculatorTest, Calculate) {
  auto calc = NewPricingCalculator();
  // 123 prompt tokens at 3 dollars per million give 0.000369, and 45 completion tokens at 15 give
  // 0.000675. Only the total is cut to four decimals; the input part would otherwise be 0.0004.
  Cost c = calc->Calculate("anthropic", "claude-sonnet-4-5-20250929", 123, 45).value();
  EXPECT_DOUBLE_EQ(c.InputUSD, 0.000369);
  EXPECT_DOUBLE_EQ(c.OutputUSD, 0.000675);
  EXPECT_DOUBLE_EQ(c.TotalUSD, 0.001);  // 0.001044 to four decimals

  Cost none = calc->Calculate("anthropic", "claude-opus-4-20250514", 0, 0).value();
  EXPECT_EQ(none.InputUSD, 0);
  EXPECT_EQ(none.OutputUSD, 0);
  EXPECT_EQ(none.TotalUSD, 0);

  Cost opus = calc->Calculate("anthropic", "claude-opus-4-20250514", 1'000'000, 2'000'000).value();
  EXPECT_DOUBLE_EQ(opus.InputUSD, 15);
  EXPECT_DOUBLE_EQ(opus.OutputUSD, 150);
  EXPECT_DOUBLE_EQ(opus.TotalUSD, 165);

  // Each count is negative once while the other is zero, so a check on just one of them would fail
  // here.
  for (auto [prompt, completion] : {std::pair<int64_t, int64_t>{-1, 0}, {0, -1}}) {
    EXPECT_EQ(calc->Calculate("anthropic", "claude-sonnet-4-5-20250929", prompt, completion)
                  .error()
                  .message(),
              "token counts cannot be negative");
  }
  // The Ask model has no row.
  EXPECT_EQ(calc->Calculate("anthropic", "claude-haiku-4-5-20251001", 1, 1).error().message(),
            "pricing not found for model: anthropic/claude-haiku-4-5-20251001");
  // The model has a row, but under another provider: the lookup needs both to match.
  EXPECT_EQ(calc->GetPricing("openai", "claude-sonnet-4-5-20250929").error().message(),
            "pricing not found for model: openai/claude-sonnet-4-5-20250929");
}

TEST(PricingCalculatorTest, TheFourBuiltInRows) {
  auto calc = NewPricingCalculator();
  std::set<std::string> names;
  for (const ModelPricing& p : calc->ListModels()) {
    EXPECT_EQ(p.Provider, "anthropic");
    EXPECT_FALSE(p.RetiredDate);
    names.insert(p.ModelName);
  }
  // Comparing sets leaves the order of ListModels open.
  EXPECT_EQ(names,
            (std::set<std::string>{"claude-sonnet-4-5-20250929", "claude-opus-4-20250514",
                                   "claude-haiku-4-20250409", "claude-3-5-sonnet-20241022"}));
  ModelPricing haiku = calc->GetPricing("anthropic", "claude-haiku-4-20250409").value();
  EXPECT_EQ(haiku.InputPricePerMillion, 0.25);
  EXPECT_EQ(haiku.OutputPricePerMillion, 1.25);
  EXPECT_EQ(haiku.EffectiveDate, base::FromUnixSeconds(1735689600));  // 2025-01-01
  EXPECT_EQ(calc->GetPricing("anthropic", "claude-3-5-sonnet-20241022")->EffectiveDate,
            base::FromUnixSeconds(1729555200));  // 2024-10-22
}

TEST(RoundToDecimalsTest, HalvesRoundUp) {
  EXPECT_DOUBLE_EQ(roundToDecimals(0.001044, 4), 0.001);
  // 0.125 and 2.5 are exact in binary, so these are true halves; rounding to even would give 0.12
  // and 2.
  EXPECT_DOUBLE_EQ(roundToDecimals(0.125, 2), 0.13);
  EXPECT_DOUBLE_EQ(roundToDecimals(2.5, 0), 3);
  EXPECT_DOUBLE_EQ(roundToDecimals(1.23456789, 6), 1.234568);
}

}  // namespace
}  // namespace quirn::credits
