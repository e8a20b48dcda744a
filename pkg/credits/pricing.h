// Model prices and the cost of a completion. The hosted backend computes
// the real charge; this table and calculator have no caller in the daemon.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::credits {

struct ModelPricing {
  std::string Provider{};
  std::string ModelName{};
  double InputPricePerMillion = 0;   // US dollars per million prompt tokens
  double OutputPricePerMillion = 0;  // and per million completion tokens
  base::Time EffectiveDate = base::kZeroTime;
  std::optional<base::Time> RetiredDate{};
};

struct Cost {
  double InputUSD = 0;
  double OutputUSD = 0;
  double TotalUSD = 0;
};

class PricingCalculator {
 public:
  // Over a fresh copy of the built-in prices.
  PricingCalculator();

  // Input and output costs rounded to 6 decimals, their sum to 4.
  Result<Cost> Calculate(const std::string& provider, const std::string& model,
                         int64_t prompt_tokens, int64_t completion_tokens) const;
  Result<ModelPricing> GetPricing(const std::string& provider, const std::string& model) const;
  // The models not retired, in no fixed order.
  std::vector<ModelPricing> ListModels() const;

 private:
  struct pricingKey {
    std::string provider{};
    std::string modelName{};
    auto operator<=>(const pricingKey&) const = default;
  };

  mutable std::shared_mutex mu;
  std::map<pricingKey, ModelPricing> prices;
};

std::shared_ptr<PricingCalculator> NewPricingCalculator();

// x times 10^n plus 0.5, cut toward zero, divided by 10^n.
double roundToDecimals(double x, int n);

}  // namespace quirn::credits
