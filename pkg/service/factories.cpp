#include "pkg/service/components.h"

namespace quirn::service {

// Each package that provides one of these components installs its factory
// here; the start-up never changes for it.
ServiceFactories DefaultFactories() {
  ServiceFactories factories;
  return factories;
}

}  // namespace quirn::service
