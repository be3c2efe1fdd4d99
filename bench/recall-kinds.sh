#!/usr/bin/env bash
# Recall benchmark of the extended profile's WebP, TIFF, ISO base media (MP4, MOV, 3GP,
# M4A, HEIF, AVIF), MP3, Ogg and FLAC: how many real items each carver recovers,
# byte-exact or whole with other trailing bytes, and how many files it writes that are
# no item, per kind and per input. Items are real files from Debian packages (WebP
# wallpapers, Ogg and FLAC samples, MP3s, GeoTIFFs, one MP4) that the kinds' own
# decoders accept whole (bench/recall/decoders.py: webpinfo and dwebp, tiffinfo -D,
# ffmpeg, heif-convert, avifdec, mpg123 -t, ogginfo, flac -t), kept with their trailing
# bytes, plus files encoded here from the packages' real pictures and sounds (cwebp,
# img2webp, ImageMagick, tiffcp, tiffcrop, exiftool, ffmpeg, heif-enc, avifenc, lame,
# oggenc, flac), which pass the same decoders. Built by bench/recall/kinds.py with
# generate.py's containers: items at arbitrary offsets between filler, FAT32 and ext4
# images with the files written on them, some deleted and overwritten (only the items
# whose bytes lie contiguous in an image count), and the recall bench's 300 MB of
# libraries, fonts and archives with no items, from which no file may be written.
# Runs the extended profile with --types webp,tiff,isobmff,mp3,ogg,flac, and photorec
# and foremost given the same kinds, and prints one table per input with the targets
# (>= 98% byte-exact on every kind, no file from the non-media input).
#   bench/recall-kinds.sh                      the inputs of seed 1313, build/quarrybin-carve
#   bench/recall-kinds.sh --carve PATH         another build (or QUARRYBIN_CARVE=PATH)
#   bench/recall-kinds.sh --seed 7 | --force   other inputs, or rebuild them
# On a fresh machine the inputs are rebuilt from nothing into build/recall-kinds-cache:
# install-deps.sh --bench installs the tools, kinds.py fetches the packages it names with
# apt-get download and encodes the rest; the non-media input is build/recall-cache's
# when bench/recall.sh built it for the same seed, else built the same way. Needs root
# for the ext4 image (loop mount); without it that input is left out and said so.
# Raw kinds not measured: no camera's CR2, NEF, ARW, PEF or CR3 is in Debian, and no
# encoder here writes one; the DNGs are TIFFs with DNG's version tags, not raw mosaics.
exec "$(dirname "$0")/recall.sh" --kinds "$@"
