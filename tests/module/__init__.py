"""End-to-end tests of the tarvex module in real CPython 2.7 processes."""
