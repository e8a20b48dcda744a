/*
 * Prices a completion from a table built into the program. The constructor loads the table into a
 * map keyed by provider and model; Calculate looks a model up through GetPricing and rounds in two
 * stages. Nothing here changes the map after construction, and lookups and listings hold a shared
 * lock and return copies.
 */
#include "pkg/credits/pricing.h"

#include <cmath>
#include <memory>
#include <mutex>

namespace quirn::credits {
namespace {

base::Time Midnight(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                               std::chrono::day(day));
}

std::vector<ModelPricing> getEmbeddedPricing() {
  return {
      {"anthropic", "claude-sonnet-4-5-20250929", 3, 15, Midnight(2025, 1, 1), std::nullopt},
      {"anthropic", "claude-opus-4-20250514", 15, 75, Midnight(2025, 1, 1), std::nullopt},
      {"anthropic", "claude-haiku-4-20250409", 0.25, 1.25, Midnight(2025, 1, 1), std::nullopt},
      {"anthropic", "claude-3-5-sonnet-20241022", 3, 15, Midnight(2024, 10, 22), std::nullopt},
  };
}

}  // namespace

// For x of 0 or more this rounds halves up: 2.5 with n = 0 becomes 3, then 3.
double roundToDecimals(double x, int n) {
  double scale = 1;
  for (int i = 0; i < n; ++i) scale *= 10;
  return std::trunc(x * scale + 0.5) / scale;
}

PricingCalculator::PricingCalculator() {
  for (ModelPricing& p : getEmbeddedPricing()) {
    // The key copies both names before p is moved from; built afterwards, it could hold emptied
    // strings.
    pricingKey key{p.Provider, p.ModelName};
    prices.emplace(std::move(key), std::move(p));
  }
}

std::shared_ptr<PricingCalculator> NewPricingCalculator() {
  return std::make_shared<PricingCalculator>();
}

Result<ModelPricing> PricingCalculator::GetPricing(const std::string& provider,
                                                   const std::string& model) const {
  std::shared_lock lock(mu);
  auto it = prices.find(pricingKey{provider, model});
  if (it == prices.end()) return Failf("pricing not found for model: {}/{}", provider, model);
  return it->second;
}

Result<Cost> PricingCalculator::Calculate(const std::string& provider, const std::string& model,
                                          int64_t prompt_tokens, int64_t completion_tokens) const {
  if (prompt_tokens < 0 || completion_tokens < 0) return Fail("token counts cannot be negative");
  QUIRN_ASSIGN_OR_RETURN(ModelPricing p, GetPricing(provider, model));
  Cost c;
  c.InputUSD =
      roundToDecimals(static_cast<double>(prompt_tokens) / 1e6 * p.InputPricePerMillion, 6);
  c.OutputUSD =
      roundToDecimals(static_cast<double>(completion_tokens) / 1e6 * p.OutputPricePerMillion, 6);
  // Sums the rounded parts. For claude-haiku-4-20250409, 1200 and 340 tokens cost 0.0003 and
  // 0.000425, and the total 0.000725 becomes 0.0007.
  c.TotalUSD = roundToDecimals(c.InputUSD + c.OutputUSD, 4);
  return c;
}

std::vector<ModelPricing> PricingCalculator::ListModels() const {
  std::shared_lock lock(mu);
  std::vector<ModelPricing> out;
  for (const auto& [key, p] : prices) {
    // Any retirement date excludes a model, whatever the current time; GetPricing still finds it.
    if (!p.RetiredDate) out.push_back(p);
  }
  return out;
}

}  // namespace quirn::credits
