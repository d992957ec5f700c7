// The compiled part of the URL library, built once for the HTTP layer.
#include <boost/url/src.hpp>
