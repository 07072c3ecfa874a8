"""Drives the engine's flat interface from Python through the shared library (ctypes)."""
import ctypes
import json
import math
import os
import struct
import sys
import tempfile


def card(text):
    return text.ljust(80).encode("ascii")


def fits_bytes():
    header = b"".join(card(c) for c in [
        "SIMPLE  = T", "BITPIX  = -32", "NAXIS   = 2", "NAXIS1  = 3", "NAXIS2  = 1",
        "OBJECT  = 'IT''S'", "MJD-OBS = 60374.882", "END"])
    header = header.ljust(2880, b" ")
    data = struct.pack(">3f", 1.0, float("nan"), 70000.0).ljust(2880, b"\0")
    return header + data


def main():
    # A folder of this process only, under the given one; removed at the end.
    with tempfile.TemporaryDirectory(prefix="interop_py_",
                                     dir=sys.argv[2] if len(sys.argv) > 2 else None) as folder:
        check(ctypes.CDLL(sys.argv[1]), folder)
    print("interop_python: all checks passed")


def check(lib, folder):
    c_char_p, c_void_p, c_int, c_double = ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_double
    lib.engine_create.restype = c_void_p
    lib.engine_destroy.argtypes = [c_void_p]
    lib.engine_version.restype = c_char_p
    lib.engine_settings_schema.restype = c_char_p
    lib.engine_set_setting.argtypes = [c_void_p, c_char_p, c_char_p]
    lib.engine_get_setting.argtypes = [c_void_p, c_char_p]
    lib.engine_get_setting.restype = c_char_p
    lib.engine_load_config.argtypes = [c_void_p, c_char_p]
    lib.engine_add_image.argtypes = [c_void_p, c_char_p]
    lib.engine_add_image.restype = c_int
    lib.engine_image_count.argtypes = [c_void_p]
    lib.engine_image_header.argtypes = [c_void_p, c_int]
    lib.engine_image_header.restype = c_char_p
    lib.engine_image_time.argtypes = [c_void_p, c_int]
    lib.engine_image_time.restype = c_double
    lib.engine_set_image_time.argtypes = [c_void_p, c_int, c_double]
    lib.engine_set_dark.argtypes = [c_void_p, c_char_p]
    lib.engine_set_flat.argtypes = [c_void_p, c_char_p]
    lib.engine_clear_images.argtypes = [c_void_p]

    assert lib.engine_version() == b"0.2.1"
    schema = json.loads(lib.engine_settings_schema().decode("utf-8"))
    assert [g["id"] for g in schema["groups"]] == [
        "camera", "detection", "plate", "motion", "reports", "advanced"]
    assert [g["collapsed"] for g in schema["groups"]] == [False] * 5 + [True]
    settings = schema["settings"]
    assert len(settings) == 41, len(settings)
    by_key = {d["key"]: d for d in settings}
    assert by_key["gain"]["default"] == "0" and by_key["gain"]["max"] == 1000
    assert by_key["mpc_code"]["default"] == "XXX" and "min" not in by_key["mpc_code"]
    assert by_key["pixel_width_mm"]["min"] == 0.0005
    assert by_key["report_band"]["options"][-1] == {"value": "C", "en": "C (clear)", "pt": "C (sem filtro)"}
    assert by_key["time_reference"]["pt"] == "Horário do cabeçalho"
    for d in settings:
        assert list(d)[:8] == ["key", "group", "type", "en", "pt", "hint_en", "hint_pt", "default"], d
        assert ("min" in d) == (d["type"] in ("number", "int")), d["key"]

    s = lib.engine_create()
    assert s
    assert lib.engine_get_setting(s, b"catalog_faint_mag") == b"18.0"
    cfg = os.path.join(folder, "interop_py.cfg")
    with open(cfg, "w", encoding="utf-8") as f:
        f.write("[camera]\nfocal_length_mm = 1250 ; note\nflip_horizontal=1\n")
    lib.engine_load_config(s, cfg.encode())
    assert lib.engine_get_setting(s, b"focal_length_mm") == b"1250 ; note"

    path = os.path.join(folder, "interop_py.fits")
    with open(path, "wb") as f:
        f.write(fits_bytes())
    assert lib.engine_add_image(s, path.encode()) == 1
    header = lib.engine_image_header(s, 0).decode()
    assert "OBJECT  = 'IT''S'\n" in header and header.endswith("END\n"), header
    # MJD-OBS only, start flag off: JD = MJD + 2400000.5.
    lib.engine_set_setting(s, b"time_reference", b"1")
    assert math.isclose(lib.engine_image_time(s, 0), 2460375.382, abs_tol=1e-9)
    lib.engine_set_image_time(s, 0, 2451545.0)
    assert lib.engine_image_time(s, 0) == 2451545.0
    assert lib.engine_set_flat(s, path.encode()) == 1
    assert lib.engine_set_flat(s, b"/nonexistent.fit") == 0
    assert lib.engine_set_dark(s, b"README") == 0  # not FITS by name: refused cleanly

    # Null handles and null strings.
    assert lib.engine_get_setting(None, b"x") == b""
    assert lib.engine_get_setting(s, None) == b""
    assert lib.engine_add_image(s, None) == 0
    assert lib.engine_image_count(None) == 0
    assert lib.engine_image_header(None, 0) == b""
    assert lib.engine_image_time(None, 0) == 0.0
    lib.engine_load_config(s, None)
    lib.engine_destroy(None)

    lib.engine_clear_images(s)
    assert lib.engine_image_count(s) == 0
    lib.engine_destroy(s)


if __name__ == "__main__":
    main()
