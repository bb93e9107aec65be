"""Correction of a whole BIDS study with the suite's programs, on a Snakemake workflow."""

__version__ = "1.1.0"
