// The handlers of the route table for one store type: every route of this build whose
// handler exists, as a plain list of assignments.
#pragma once

#include "http/routes.h"
#include "store/file_store/file_store.h"
#include "store/object_store/object_store.h"

namespace vex::handlers {

template <class S>
http::RouteHandlers route_handlers();

extern template http::RouteHandlers route_handlers<store::FileStore>();
extern template http::RouteHandlers route_handlers<store::ObjectStore>();

}  // namespace vex::handlers
