// service-host: publishes echo objects under names, so that there are real services to list
// and call.
#include "service_host.h"

int main(int argc, char** argv) { return vantle::host::runServiceHost(argc, argv); }
