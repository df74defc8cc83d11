#!/usr/bin/env bash
# Makes the two recording cues: resources/audio/beg.WAV (a short rising chime, recording
# starts) and resources/audio/end.WAV (the same falling, recording ends). 16-bit PCM WAV, mono,
# 44.1 kHz. Needs sox. The generated files are checked in; run this only to change them.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/resources/audio"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One soft note: a sine with its octave quietly under it, quick attack, gentle decay.
note() { # note <file> <frequency Hz> <length s>
  sox -n -r 44100 -c 1 -b 16 "$1" synth "$3" sine "$2" sine "$(awk "BEGIN { print $2 * 2 }")" \
    remix 1v0.8,2v0.2 fade q 0.005 "$3" 0.09 vol 0.5
}

note "$work/low.wav" 659.25 0.11   # E5
note "$work/high.wav" 987.77 0.16  # B5
sox -n -r 44100 -c 1 -b 16 "$work/gap.wav" trim 0 0.015

sox "$work/low.wav" "$work/gap.wav" "$work/high.wav" -b 16 -e signed-integer "$out/beg.WAV"
note "$work/high_short.wav" 987.77 0.11
note "$work/low_long.wav" 659.25 0.16
sox "$work/high_short.wav" "$work/gap.wav" "$work/low_long.wav" -b 16 -e signed-integer "$out/end.WAV"
echo "wrote $out/beg.WAV and $out/end.WAV"
