// Compiled into korvel_plugin by the app-build test: fails the build when the
// plugin's sources see the app's exception setting or miss the export switch.
#if defined(_HAS_EXCEPTIONS) && !_HAS_EXCEPTIONS
#error "korvel_plugin is compiled with _HAS_EXCEPTIONS=0"
#endif
#if !defined(FLUTTER_PLUGIN_IMPL)
#error "korvel_plugin is compiled without FLUTTER_PLUGIN_IMPL"
#endif
