#!/usr/bin/env python3
"""`check-host` against the dynamic loader itself.

Each case builds a small host program and the libraries around it, then asks
both: the host dlopens a small module with RTLD_NOW (the loader's verdict:
the host's exit status), and `check-host --module` reads the same files. The
two must agree. SYSWATCH_HOST names the reference host program, CXX the
compiler (used on C sources), SYSWATCH_SANITIZE the sanitizers of the build.
"""
import os
import resource
import shutil
import socket
import struct
import subprocess
import unittest

from cli_support import HOST, TempFolder

CC = os.environ["CXX"]
SANITIZED = bool(os.environ.get("SYSWATCH_SANITIZE"))

# The host dlopens the module with RTLD_NOW: 0 when the loader takes it.
HOST_C = r"""
#include <dlfcn.h>
#include <stdio.h>
extern int x_init(void);
%(extra_decl)s
int main(int argc, char** argv) {
  (void)argc;
  x_init();
  %(extra_call)s
  if (!dlopen(argv[1], RTLD_NOW)) {
    fprintf(stderr, "%%s\n", dlerror());
    return 1;
  }
  return 0;
}
"""
LIBX_C = "int x_init(void) { return 0; }\nint host_fn(void) { return 7; }\n"
LIBX_MIN_C = "int x_init(void) { return 0; }\n"  # lacks what the module needs
# host_fn only under a version that an unversioned reference cannot take.
LIBX_HIDDEN_C = r"""
int x_init(void) { return 0; }
int host_fn_v1(void) { return 7; }
__asm__(".symver host_fn_v1, host_fn%sV1");
"""
MODULE_C = "extern int host_fn(void);\nint module_entry(void) { return host_fn(); }\n"
RT_NEW_C = "int rt_a(void) { return 1; }\nint rt_b(void) { return 2; }\n"
RT_OLD_C = "int rt_a(void) { return 1; }\n"
MODULE_RT_C = MODULE_C + "extern int rt_b(void);\nint module_rt(void) { return rt_b(); }\n"
DEP_C = "#include <math.h>\nvolatile double d = 2;\ndouble dep(void) { return cos(d); }\n"
MODULE_DEP_C = MODULE_C + "extern double dep(void);\ndouble module_dep(void) { return dep(); }\n"


def elf_sections(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shnum, = struct.unpack_from("<H", data, 0x3c)
    return [struct.unpack_from("<IIQQQQIIQQ", data, shoff + 64 * i) for i in range(shnum)]


def set_symbol_field(data, name, offset, fmt, value):
    """data (a bytearray) with a field of the dynamic symbol name set: offset
    and struct format within Elf64_Sym."""
    sections = elf_sections(data)
    dynsym = next(s for s in sections if s[1] == 11)  # SHT_DYNSYM
    dynstr = sections[dynsym[6]]
    for at in range(dynsym[4], dynsym[4] + dynsym[5], 24):
        st_name, = struct.unpack_from("<I", data, at)
        end = data.index(b"\0", dynstr[4] + st_name)
        if data[dynstr[4] + st_name:end] == name:
            struct.pack_into(fmt, data, at + offset, value)
            return
    raise AssertionError(f"no symbol {name}")


def set_symbol_value(data, name, value):
    set_symbol_field(data, name, 8, "<Q", value)


def with_symbol(lib, name, *, binding=None, visibility=None):
    """A copy of lib whose dynamic symbol name has that binding (st_info's high
    half; its type kept) or visibility (st_other)."""
    data = bytearray(lib)
    if binding is not None:
        st_type = 2  # STT_FUNC, as every symbol changed here is
        set_symbol_field(data, name, 4, "<B", binding << 4 | st_type)
    if visibility is not None:
        set_symbol_field(data, name, 5, "<B", visibility)
    return data


# Search-list entries that are no file (what a case's files may also be).
LOOP, TWO_NAME_LOOP, SOCKET = "a symbolic link to itself", "two links to each other", "a socket"


def make_entry(kind, path):
    """A symbolic-link loop or a socket at path."""
    folder, name = os.path.split(path)
    os.makedirs(folder, exist_ok=True)
    if kind == LOOP:
        os.symlink(name, path)
    elif kind == TWO_NAME_LOOP:
        os.symlink(name + ".other", path)
        os.symlink(name, path + ".other")
    else:
        # A socket's path is short (108 bytes): bound from its folder.
        here = os.getcwd()
        os.chdir(folder)
        try:
            sock = socket.socket(socket.AF_UNIX)
            sock.bind(name)
            sock.close()
        finally:
            os.chdir(here)


class LoaderAgreement(TempFolder, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}

    def cc(self, source, out, *args):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        src = out + ".c"
        with open(src, "w") as f:
            f.write(source)
        # Only the C library: the C++ driver's own (libstdc++, libm) would be in
        # every host.
        subprocess.run([CC, "-x", "c", "-w", "-fPIC", src, "-x", "none", "-o", out, *args,
                        "-nodefaultlibs", "-lc"], check=True, timeout=120)
        return out

    def lib(self, source, out, soname, *args):
        return self.cc(source, out, "-shared", f"-Wl,-soname,{soname}", *args)

    def host(self, folder, rpath, *, dtags="--enable-new-dtags", link=(), extra=("", "")):
        """The host program in folder, linked with libX (from build/) and link."""
        build = self.path("build")
        source = HOST_C % {"extra_decl": extra[0], "extra_call": extra[1]}
        return self.cc(source, os.path.join(self.path(folder), "host"), f"-L{build}",
                       "-Wl,--no-as-needed", "-lX", *link, "-ldl", f"-Wl,{dtags}",
                       f"-Wl,-rpath,{rpath}")

    def put(self, data, *parts):
        path = self.path(os.path.join(*parts))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return bytearray(f.read())

    def verdicts(self, host, module, env=None, dlopened=None):
        """(the loader takes the module, check-host's result); the host dlopens
        dlopened when given, else module."""
        env = env or self.env
        real = subprocess.run([host, dlopened or module], capture_output=True, timeout=60,
                              env=env, cwd=self.tmp.name)
        check = subprocess.run([HOST, "check-host", "--module", module, host],
                               capture_output=True, timeout=60, env=env, cwd=self.tmp.name,
                               text=True, errors="replace")
        return real, check

    def assert_agree(self, name, host, module, loads, env=None, dlopened=None):
        real, check = self.verdicts(host, module, env, dlopened)
        with self.subTest(case=name):
            # The fixture shows what it is meant to show...
            self.assertEqual(real.returncode == 0, loads, real.stderr)
            # ...and check-host says the same.
            self.assertIn(check.returncode, (0, 1), check.stderr)
            self.assertEqual(check.returncode == 0, loads,
                             f"loader: {real.returncode} {real.stderr!r}\n{check.stdout}")
            self.assertEqual(check.stderr, "")

    def build_common(self):
        build = self.path("build")
        self.libx = self.lib(LIBX_C, os.path.join(build, "libX.so"), "libX.so")
        self.libx_min = self.lib(LIBX_MIN_C, self.path("min/libX.so"), "libX.so")
        self.module = self.lib(MODULE_C, self.path("mod.so"), "mod.so")

    def test_library_search(self):
        """Files that stop the loader where they are found, files it passes over,
        subdirectories it tries first, tokens it expands."""
        self.build_common()
        lib = self.read(self.libx)
        other_class = bytearray(lib)
        other_class[4] = 1  # ELFCLASS32
        other_machine = bytearray(lib)
        struct.pack_into("<H", other_machine, 0x12, 183)  # EM_AARCH64
        unsectioned = bytearray(lib)
        struct.pack_into("<QHH", unsectioned, 0x28, 0, 0, 0)  # e_shoff, ...
        struct.pack_into("<HH", unsectioned, 0x3c, 0, 0)  # e_shnum, e_shstrndx
        zero_value = bytearray(lib)
        set_symbol_value(zero_value, b"host_fn", 0)
        relocatable = self.path("build/x.o")
        subprocess.run([CC, "-x", "c", "-fPIC", "-c", "-o", relocatable, "-"], input=LIBX_C,
                       text=True, check=True, timeout=60)
        min_lib = self.read(self.libx_min)
        platforms = ("x86_64", "haswell", "xeon_phi")
        cases = [
            # name, files (data, path below the case's folder), RUNPATH, loads
            ("beside", [(lib, "lib")], "$ORIGIN/lib", True),
            ("linker script earlier", [(b"INPUT(-lX)\n", "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", False),
            ("empty file earlier", [(b"", "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", False),
            ("too short earlier", [(lib[:40], "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", False),
            ("truncated earlier", [(lib[:3000], "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", False),
            ("relocatable earlier", [(self.read(relocatable), "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", False),
            ("directory earlier", [(None, "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", False),
            ("other class earlier", [(other_class, "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", True),
            ("other machine earlier", [(other_machine, "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", True),
            ("glibc-hwcaps copy first", [(min_lib, "lib/glibc-hwcaps/x86-64-v2"), (lib, "lib")],
             "$ORIGIN/lib", False),
            ("section headers zeroed", [(unsectioned, "lib")], "$ORIGIN/lib", True),
            ("symbol of value 0", [(zero_value, "lib")], "$ORIGIN/lib", False),
            ("$LIB", [(lib, "lib/x86_64-linux-gnu")], "$ORIGIN/$LIB", True),
            ("${LIB}", [(lib, "lib/x86_64-linux-gnu")], "$ORIGIN/${LIB}", True),
            ("$PLATFORM", [(lib, p) for p in platforms], "$ORIGIN/$PLATFORM", True),
            # Taken literally: no folder of that name; not the host's folder + "AL".
            ("$ORIGINAL", [(min_lib, "../caseAL"), (lib, "lib")], "$ORIGINAL:$ORIGIN/lib",
             True),
            # An entry that cannot be opened ends the list, unless a later try in
            # the same folder (the folder itself after its subfolders) finds nothing.
            ("symbolic-link loop earlier", [(LOOP, "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", False),
            ("two-name loop earlier", [(TWO_NAME_LOOP, "early"), (lib, "lib")],
             "$ORIGIN/early:$ORIGIN/lib", False),
            ("socket earlier", [(SOCKET, "early"), (lib, "lib")], "$ORIGIN/early:$ORIGIN/lib",
             False),
            ("loop in a glibc-hwcaps folder earlier",
             [(LOOP, "early/glibc-hwcaps/x86-64-v2"), (lib, "lib")], "$ORIGIN/early:$ORIGIN/lib",
             True),
            ("loop below a file earlier", [(b"", "early"), (lib, "lib")],
             "$ORIGIN/early/libX.so:$ORIGIN/lib", True),
            # Only global, weak and unique definitions bind, and none hidden or
            # internal (visibility 2, 1); protected ones (3) do.
            *((f"binding {b}", [(with_symbol(lib, b"host_fn", binding=b), "lib")],
               "$ORIGIN/lib", b == 2) for b in (2, 3, 11, 13)),
            *((f"visibility {v}", [(with_symbol(lib, b"host_fn", visibility=v), "lib")],
               "$ORIGIN/lib", v == 3) for v in (1, 2, 3)),
        ]
        for n, (name, files, runpath, loads) in enumerate(cases):
            folder = f"case{n}"
            host = self.host(folder, runpath)
            for data, where in files:
                target = os.path.join(folder, where, "libX.so")
                if where == "../caseAL":
                    target = f"case{n}AL/libX.so"
                if data is None:
                    os.makedirs(self.path(target))
                elif isinstance(data, str):
                    make_entry(data, self.path(target))
                else:
                    self.put(data, target)
            self.assert_agree(name, host, self.module, loads)

    def test_unopenable_entry_lists(self):
        """An entry that cannot be opened ends its own list only, wherever it is:
        the loader looks on in the lists after it."""
        self.build_common()
        lib = self.read(self.libx)
        cases = [
            # name, LD_LIBRARY_PATH (folders below the case's), the host's RUNPATH, loads
            ("loop in LD_LIBRARY_PATH", ["loop", "lib"], "$ORIGIN/none", False),
            ("loop in LD_LIBRARY_PATH, RUNPATH after it", ["loop"], "$ORIGIN/lib", True),
        ]
        for n, (name, library_path, runpath, loads) in enumerate(cases):
            folder = f"list{n}"
            host = self.host(folder, runpath)
            make_entry(LOOP, self.path(os.path.join(folder, "loop", "libX.so")))
            self.put(lib, folder, "lib", "libX.so")
            paths = ":".join(self.path(os.path.join(folder, f)) for f in library_path)
            self.assert_agree(name, host, self.module, loads,
                              dict(self.env, LD_LIBRARY_PATH=paths))
        # The module's own RUNPATH, for the library it needs.
        deps = self.path("own/deps")
        self.lib(DEP_C, os.path.join(deps, "libdep.so"), "libdep.so", "-Wl,--no-as-needed", "-lm")
        make_entry(LOOP, self.path("own/loop/libdep.so"))
        module = self.lib(MODULE_DEP_C, self.path("own/mod.so"), "mod.so", f"-L{deps}",
                          "-Wl,--no-as-needed", "-ldep", "-Wl,--enable-new-dtags",
                          "-Wl,-rpath,$ORIGIN/loop:$ORIGIN/deps")
        self.assert_agree("loop in the module's RUNPATH", self.host("own", self.path("build")),
                          module, False)

    def test_module_named_without_a_slash(self):
        """`--module mod.so` is the file in the working folder, as dlopen("./mod.so")
        takes it: a library of the module's that needs "mod.so" finds it loaded only
        by its soname, else searches for it (and here finds nothing)."""
        self.build_common()
        # No soname: libcirc needs it by its file name.
        self.cc(LIBX_MIN_C, self.path("stub/mod.so"), "-shared")
        circ = self.path("circ")
        self.lib(LIBX_MIN_C, os.path.join(circ, "libcirc.so"), "libcirc.so",
                 f"-L{self.path('stub')}", "-Wl,--no-as-needed", "-l:mod.so")
        host = self.host("bare_host", self.path("build"))
        for soname, loads in ((None, False), ("mod.so", True)):
            with self.subTest(soname=soname):
                flags = [f"-Wl,-soname,{soname}"] if soname else []
                self.cc(MODULE_C, self.path("mod.so"), "-shared", *flags, f"-L{circ}",
                        "-Wl,--no-as-needed", "-lcirc", "-Wl,--enable-new-dtags",
                        "-Wl,-rpath,$ORIGIN/circ")
                self.assert_agree(f"soname {soname}", host, "mod.so", loads,
                                  dlopened="./mod.so")

    def test_hidden_version(self):
        """A definition only under a hidden version binds no unversioned reference,
        unless that version is the file's first (index 2), which ld.so takes."""
        self.build_common()
        first = b"V1 { global: x_init; };\n"
        second = b"V0 { global: x_init; };\nV1 { } V0;\n"
        cases = [("hidden version", "@", second, False), ("default version", "@@", second, True),
                 ("hidden first version", "@", first, True)]
        for name, at, versions, loads in cases:
            folder = self.path(name.replace(" ", "_"))
            script = self.put(versions, folder, "v.map")
            self.lib(LIBX_HIDDEN_C % at, os.path.join(folder, "lib", "libX.so"), "libX.so",
                     f"-Wl,--version-script={script}")
            host = self.host(os.path.basename(folder), "$ORIGIN/lib")
            self.assert_agree(name, host, self.module, loads)

    def test_module_dependencies(self):
        """The module's own libraries are those the host's process finds: a copy the
        host has loaded already, or one its DT_RPATH finds first, lacks the
        version the module needs; a library linked with -z nodefaultlib finds
        nothing in the default folders."""
        self.build_common()
        new, old = self.path("rt/new"), self.path("rt/old")
        new_map = self.put(b"RT_1 { global: rt_a; local: *; };\nRT_2 { global: rt_b; } RT_1;\n",
                           "rt", "new.map")
        old_map = self.put(b"RT_1 { global: rt_a; local: *; };\n", "rt", "old.map")
        self.lib(RT_NEW_C, os.path.join(new, "libfixrt.so.1"), "libfixrt.so.1",
                 f"-Wl,--version-script={new_map}")
        os.symlink("libfixrt.so.1", os.path.join(new, "libfixrt.so"))
        self.lib(RT_OLD_C, os.path.join(old, "libfixrt.so.1"), "libfixrt.so.1",
                 f"-Wl,--version-script={old_map}")
        os.symlink("libfixrt.so.1", os.path.join(old, "libfixrt.so"))
        module_rt = self.lib(MODULE_RT_C, self.path("mod_rt.so"), "mod_rt.so", f"-L{new}",
                             "-Wl,--no-as-needed", "-lfixrt")
        for folder in ("bundled", "rpath", "runpath", "nodeflib", "deflib"):
            shutil.copytree(self.path("build"), self.path(os.path.join(folder, "lib")))
        lib_path = dict(self.env, LD_LIBRARY_PATH=new)
        rt_call = ("extern int rt_a(void);", "rt_a();")
        # The host bundles the old copy and loads it itself.
        bundled = self.host("bundled", f"$ORIGIN/lib:{old}", link=(f"-L{old}", "-lfixrt"),
                            extra=rt_call)
        self.assert_agree("bundled old copy", bundled, module_rt, False)
        # The host's DT_RPATH comes before LD_LIBRARY_PATH also for the module's
        # libraries; its DT_RUNPATH does not.
        rpath = self.host("rpath", f"$ORIGIN/lib:{old}", dtags="--disable-new-dtags")
        self.assert_agree("host DT_RPATH finds the old copy", rpath, module_rt, False, lib_path)
        runpath = self.host("runpath", f"$ORIGIN/lib:{old}")
        self.assert_agree("host DT_RUNPATH does not", runpath, module_rt, True, lib_path)
        # A dependency linked with -z nodefaultlib needs libm.so.6, which only the
        # default folders (and the cache's entries for them) hold.
        for folder, flags, loads in (("nodeflib", ["-Wl,-z,nodefaultlib"], False),
                                     ("deflib", [], True)):
            deps = self.path(os.path.join(folder, "deps"))
            self.lib(DEP_C, os.path.join(deps, "libdep.so"), "libdep.so", "-Wl,--no-as-needed",
                     "-lm", *flags)
            module = self.lib(MODULE_DEP_C, self.path(os.path.join(folder, "mod.so")), "mod.so",
                              f"-L{deps}", "-Wl,--no-as-needed", "-ldep",
                              "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/deps")
            host = self.host(folder, "$ORIGIN/lib")
            self.assert_agree(folder, host, module, loads)

    def test_crafted_names(self):
        """A module whose references all name one 1 MiB string: check-host answers
        in bounded memory, as the loader does (it cannot load it)."""
        self.build_common()
        calls = "".join(f"extern void f{i}(void);\n" for i in range(4000))
        calls += "void all(void) {\n" + "".join(f"  f{i}();\n" for i in range(4000)) + "}\n"
        calls += '__asm__(".section .rodata\\n.globl big\\nbig: .fill 1048576,1,0x41\\n.byte 0\\n");\n'
        module = self.lib(calls, self.path("crafted.so"), "crafted.so")
        data = self.read(module)
        sections = elf_sections(data)
        dynsym = next(s for s in sections if s[1] == 11)
        dynstr = sections[dynsym[6]]
        # The string's address, from the module's own symbol for it.
        big = None
        for at in range(dynsym[4], dynsym[4] + dynsym[5], 24):
            st_name, = struct.unpack_from("<I", data, at)
            end = data.index(b"\0", dynstr[4] + st_name)
            if data[dynstr[4] + st_name:end] == b"big":
                big, = struct.unpack_from("<Q", data, at + 8)
        self.assertIsNotNone(big)
        index = big - dynstr[3]  # from DT_STRTAB's address
        for at in range(dynsym[4] + 24, dynsym[4] + dynsym[5], 24):
            shndx, = struct.unpack_from("<H", data, at + 6)
            if shndx == 0:
                struct.pack_into("<I", data, at, index)
        # DT_STRSZ (and the section) now reach past the string.
        dynamic = next(s for s in sections if s[1] == 6)
        for at in range(dynamic[4], dynamic[4] + dynamic[5], 16):
            tag, = struct.unpack_from("<q", data, at)
            if tag == 10:
                struct.pack_into("<Q", data, at + 8, index + (1 << 20) + 1)
        shoff, = struct.unpack_from("<Q", data, 0x28)
        struct.pack_into("<Q", data, shoff + 64 * dynsym[6] + 32, index + (1 << 20) + 1)
        crafted = self.put(bytes(data), "crafted2.so")
        host = self.host("crafted_host", self.path("build"))

        def limit():
            if not SANITIZED:
                resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.getrlimit(
                    resource.RLIMIT_AS)[1]))
        real = subprocess.run([host, crafted], capture_output=True, timeout=60, env=self.env)
        check = subprocess.run([HOST, "check-host", "--module", crafted, host],
                               capture_output=True, timeout=120, env=self.env, text=True,
                               errors="replace", preexec_fn=limit)
        self.assertNotEqual(real.returncode, 0)
        self.assertEqual(check.returncode, 1, check.stderr[-2000:])
        self.assertEqual(check.stderr, "")
        out = check.stdout.splitlines()
        self.assertEqual(len(out), 2, [line[:300] for line in out])
        self.assertEqual(out[0], "missing: " + "A" * 256 + "... (1048576 bytes)")
        self.assertTrue(out[1].startswith("incomplete: "), out[1][:300])
        # As a host, the same file is read in bounded memory too.
        as_host = subprocess.run([HOST, "check-host", crafted], capture_output=True,
                                 timeout=120, env=self.env, text=True, errors="replace",
                                 preexec_fn=limit)
        self.assertEqual(as_host.returncode, 1, as_host.stderr[-2000:])
        self.assertEqual(as_host.stderr, "")
        self.assertTrue(as_host.stdout.splitlines()[-1].startswith("incomplete: "))


if __name__ == "__main__":
    unittest.main()
