#!/usr/bin/env python3
"""Writes the API reference (docs/api.md) from the type stubs and the typed
Python modules: every public class, method, function and enumeration with its
signature and the first paragraph of its docstring.

    python3 scripts/api_docs.py [--stub build/py/python/_rirevovozo_cpp.pyi] [--out docs/api.md]

Without --stub the stub of the installed package is used.
"""

from __future__ import annotations

import argparse
import ast
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "src" / "rirevovozo"
# The pure-Python modules come before the native module, these first, in this
# order; every other public module follows in name order, so that a new one is
# documented without being named here.
FIRST = ["device", "i2c", "trace", "udev", "errors", "busio", "digitalio", "smbus2", "serprog", "uart_bridge",
         "remote", "labgrid", "labgrid_exporter", "pytest_plugin", "virtual", "virtual.scene",
         "virtual.background", "recording", "replay"]
# The command's own package: its interface is the command line (README), and
# from Python its entry point alone; the modules inside carry its subcommands.
COMMAND_PACKAGE = "cli"


def public_modules() -> list[str]:
    """Every public module of the package, as dotted names below rirevovozo:
    no part of the name starts with an underscore, no __main__, nothing inside
    the command's package."""
    names = []
    for path in PACKAGE.rglob("*.py"):
        parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        if not parts or any(part.startswith("_") for part in parts):
            continue
        if parts[0] == COMMAND_PACKAGE and len(parts) > 1:
            continue
        names.append(".".join(parts))
    order = {name: index for index, name in enumerate(FIRST)}
    return sorted(names, key=lambda name: (order.get(name, len(FIRST)), name))


def module_path(name: str) -> Path:
    path = PACKAGE.joinpath(*name.split("."))
    return path / "__init__.py" if path.is_dir() else path.with_suffix(".py")


def first_paragraph(node: ast.AST) -> str:
    doc = ast.get_docstring(node, clean=True) if isinstance(
        node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) else None
    if not doc:
        return ""
    text = " ".join(doc.split("\n\n", 1)[0].split())
    # reST: "text::" introduces a literal block and reads as "text:".
    return text[:-1] if text.endswith("::") else text


def literal_block(node: ast.Module) -> list[str]:
    """The literal block after a module docstring's first paragraph when
    that paragraph ends with "::" (its example), as Markdown."""
    doc = ast.get_docstring(node, clean=True) or ""
    paragraphs = doc.split("\n\n")
    if len(paragraphs) < 2 or not paragraphs[0].rstrip().endswith("::"):
        return []
    code = [line for line in paragraphs[1].splitlines()]
    indent = min(len(line) - len(line.lstrip()) for line in code if line.strip())
    return ["```python", *(line[indent:] for line in code), "```", ""]


def signature(function: ast.FunctionDef | ast.AsyncFunctionDef) -> str:
    args = ast.unparse(function.args)
    returns = f" -> {ast.unparse(function.returns)}" if function.returns else ""
    return f"{function.name}({args}){returns}"


def public(name: str) -> bool:
    return not name.startswith("_") or name == "__init__"


def enum_members(cls: ast.ClassDef) -> list[str]:
    members = []
    for item in cls.body:
        if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name) and item.target.id.isupper():
            members.append(item.target.id)
        elif isinstance(item, ast.Assign):
            members += [t.id for t in item.targets if isinstance(t, ast.Name) and t.id.isupper()]
    return members


class Module:
    """One module's source as the reference reads it."""

    def __init__(self, name: str, source: str, is_package: bool = False) -> None:
        self.name = name
        self.is_package = is_package
        self.source = source
        self.tree = ast.parse(source)
        self.exported = exported(self.tree)

    def shows(self, name: str) -> bool:
        return public(name) and (self.exported is None or name in self.exported)

    def definition(self, name: str) -> ast.stmt | None:
        for node in self.tree.body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == name:
                return node
            if constant_name(node) == name:
                return node
        return None

    def imported_from(self, node: ast.ImportFrom) -> str:
        """The dotted name (below rirevovozo) of the module a relative import names."""
        parts = self.name.split(".") if self.name else []
        if not self.is_package:
            parts = parts[:-1]
        parts = parts[:len(parts) - (node.level - 1)] if node.level > 1 else parts
        return ".".join(parts + ([node.module] if node.module else []))


def constant_name(node: ast.stmt) -> str | None:
    target = node.targets[0] if isinstance(node, ast.Assign) and len(node.targets) == 1 else (
        node.target if isinstance(node, ast.AnnAssign) else None)
    return target.id if isinstance(target, ast.Name) and target.id.isupper() else None


def constant_comment(source: str, node: ast.stmt) -> str:
    """A constant's ``#:`` comment: after it on its line, or the lines right above."""
    lines = source.splitlines()
    own = lines[node.lineno - 1].partition("#:")[2].strip()
    if own:
        return own
    above: list[str] = []
    index = node.lineno - 2
    while index >= 0 and lines[index].lstrip().startswith("#:"):
        above.insert(0, lines[index].lstrip()[2:].strip())
        index -= 1
    return " ".join(above)


def entry(module: Module, node: ast.stmt) -> list[str]:
    """The reference's lines for one class, function or constant (constants
    make a list: one line each, the blank line comes before what follows)."""
    if isinstance(node, ast.ClassDef):
        bases = ", ".join(ast.unparse(b) for b in node.bases)
        lines = [f"### class `{node.name}`" + (f" ({bases})" if bases else ""), ""]
        if first_paragraph(node):
            lines += [first_paragraph(node), ""]
        members = enum_members(node)
        if members and any(b in bases for b in ("Enum", "IntEnum", "IntFlag", "enum")):
            lines += ["Members: " + ", ".join(f"`{m}`" for m in members), ""]
        methods = [item for item in node.body
                   if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and public(item.name)]
        for item in methods:
            text = first_paragraph(item)
            lines.append(f"- `{signature(item)}`" + (f": {text}" if text else ""))
        return lines + [""] if methods else lines
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
        text = first_paragraph(node)
        return [f"### `{signature(node)}`", ""] + ([text, ""] if text else [])
    name = constant_name(node)
    value = getattr(node, "value", None)
    # The value as written, unless it is computed from private names (the
    # reader could not look those up).
    private = value is not None and any(isinstance(n, ast.Name) and n.id.startswith("_") for n in ast.walk(value))
    shown = ast.unparse(value) if value is not None and not private else ""
    text = constant_comment(module.source, node)
    return [f"- `{name}" + (f" = {shown}`" if shown and len(shown) <= 60 else "`") + (f": {text}" if text else "")]


def document(module: Module, title: str, modules: dict[str, Module]) -> list[str]:
    """The section of one module; it fails for a module that shows nothing."""
    lines = [f"## {title}", ""]
    summary = first_paragraph(module.tree)
    if summary:
        lines += [summary, ""] + literal_block(module.tree)
    entries = 0
    for node in module.tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and module.shows(node.name):
            lines += [""] * bool(lines[-1]) + entry(module, node)
            entries += 1
        elif constant_name(node) and module.exported is not None and module.shows(constant_name(node) or ""):
            lines += entry(module, node)
            entries += 1
        elif isinstance(node, ast.ImportFrom) and node.level and module.exported is not None:
            # Names this module exports from another one: a pointer where that
            # one documents them, else the definition itself.
            source_name = module.imported_from(node)
            source = modules.get(source_name) or load(source_name)
            pointers = []
            for alias in node.names:
                name = alias.asname or alias.name
                if not module.shows(name) or source is None:
                    continue
                definition = source.definition(alias.name)
                if source_name in modules and source.shows(alias.name):
                    pointers.append(f"`{name}`")
                elif definition is not None:
                    lines += ([""] * bool(lines[-1] and not constant_name(definition))) + entry(source, definition)
                    entries += 1
            if pointers:
                pointer = f"From `rirevovozo.{source_name}` (documented there): " + ", ".join(pointers)
                lines += [""] * bool(lines[-1]) + [pointer, ""]
                entries += 1
    if lines[-1]:
        lines.append("")
    if not entries:
        raise SystemExit(f"{title}: nothing to document (no public class, function or constant)")
    return lines


def load(name: str) -> Module | None:
    path = module_path(name)
    return Module(name, path.read_text(encoding="utf-8"), path.name == "__init__.py") if path.exists() else None


def exported(tree: ast.Module) -> set[str] | None:
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            try:
                return {str(name) for name in ast.literal_eval(node.value)}
            except ValueError:
                return None
    return None


def installed_stub() -> Path:
    import importlib.util

    spec = importlib.util.find_spec("rirevovozo._cpp")
    if spec is None or not spec.submodule_search_locations:
        raise SystemExit("rirevovozo is not installed; give --stub")
    return Path(list(spec.submodule_search_locations)[0]) / "_rirevovozo_cpp.pyi"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stub", type=Path, help="the native module's stub (default: the installed one)")
    parser.add_argument("--out", type=Path, default=ROOT / "docs" / "api.md")
    args = parser.parse_args()
    stub = args.stub or installed_stub()
    names = public_modules()
    modules = {name: module for name in names if (module := load(name)) is not None}
    by_name = [f"`rirevovozo.{name}`" for name in names if name not in ("device", "errors", "i2c")]
    intro = ("Generated by `scripts/api_docs.py` from the native module's type stub and the typed Python modules; "
             "do not edit by hand (`scripts/test.sh` fails when this file differs from a fresh generation). "
             "`rirevovozo` itself re-exports `open`, `Device`, `I2cMessage`, `list_adapters`, "
             "`AdapterNotFoundError`, the errors and every name of the native module, and imports "
             "`rirevovozo.errors` and `rirevovozo.i2c`; " + ", ".join(by_name[:-1]) + f" and {by_name[-1]} are "
             "imported by name (`rirevovozo.labgrid` and `rirevovozo.labgrid_exporter` need labgrid; pytest "
             "loads `rirevovozo.pytest_plugin` itself).")
    lines = ["# API reference", "", *textwrap.wrap(intro, 110, break_on_hyphens=False), ""]
    for name in names:
        lines += document(modules[name], f"rirevovozo.{name}", modules)
    native = Module("_cpp._rirevovozo_cpp", stub.read_text(encoding="utf-8"))
    lines += document(native, "The native module (rirevovozo._cpp._rirevovozo_cpp)", modules)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(lines).rstrip() + "\n", encoding="utf-8")
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
