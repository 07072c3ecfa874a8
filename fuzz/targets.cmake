# Every fuzz target: orvane_fuzz_target(<name> <libraries>) for the file fuzz/<name>_fuzz.cpp.
# A target whose libraries are not built here (the window program's library needs SDL2 and
# Dear ImGui) is left out. fuzz/CMakeLists.txt makes each one a libFuzzer program; the test
# suite (tests/fuzz) links them all and replays their seeds and regression cases.
orvane_fuzz_target(fits orvane_engine)
orvane_fuzz_target(sbig orvane_engine)
orvane_fuzz_target(catalog orvane_engine)
orvane_fuzz_target(config orvane_engine)
orvane_fuzz_target(orbits orvane_engine)
orvane_fuzz_target(catalog_answer orvane_net orvane_engine)
orvane_fuzz_target(profiles orvane_app_core)
orvane_fuzz_target(json orvane_app_core)
orvane_fuzz_target(language orvane_app_core)
orvane_fuzz_target(image_check orvane_app_core)
