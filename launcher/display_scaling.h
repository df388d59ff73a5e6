#pragma once
// Per-monitor display scaling, which only Windows needs to be told about.

namespace varnik::launcher {

// make_dpi_aware(): on Windows asks for per-monitor awareness (older systems: system
// awareness); elsewhere does nothing.
void make_dpi_aware();

} // namespace varnik::launcher
