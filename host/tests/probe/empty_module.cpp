// A module that loads but registers no node class: what a user gives when they name the wrong library.

extern "C" int zp_empty_module_marker();
extern "C" int zp_empty_module_marker() { return 0; }
