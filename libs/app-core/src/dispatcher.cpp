#include "vostel/app_core/dispatcher.hpp"

namespace vostel::app_core {

Dispatched dispatch(const std::shared_ptr<AppState>&, std::string_view, std::string_view, CallContext, Reply) {
  return Dispatched::NotHandled;
}

}  // namespace vostel::app_core
