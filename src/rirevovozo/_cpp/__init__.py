"""Native extension of rirevovozo (built with nanobind).

The compiled module ``_rirevovozo_cpp`` lives in this package; import public
names from :mod:`rirevovozo` rather than from here.
"""
