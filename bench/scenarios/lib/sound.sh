# A private sound server for a scenario; sourced by the scenarios (bash), not run on its own.
#
# An engine with audio on records whatever sound server it finds: the machine's own, with
# whatever devices and streams it has, unless the scenario gives it one. This one has silent
# speakers and a silent microphone and nothing else, so every run records the same two devices.

# start_private_pulse <folder>: starts pulseaudio with its state under <folder>, appends its pid
# to the caller's `pids` array and exports PULSE_SERVER (and HOME, PULSE_RUNTIME_PATH,
# PULSE_STATE_PATH, which pactl and the daemon read) for the programs started after it.
start_private_pulse() {
  local folder=$1
  command -v pulseaudio >/dev/null && command -v pactl >/dev/null ||
    { echo "pulseaudio and pactl are needed for a private sound server" >&2; return 1; }
  mkdir -p "$folder/runtime" "$folder/state"
  export HOME="$folder" PULSE_RUNTIME_PATH="$folder/runtime" PULSE_STATE_PATH="$folder/state"
  export PULSE_SERVER="unix:$folder/native"
  cat >"$folder/default.pa" <<EOF
load-module module-native-protocol-unix socket=$folder/native auth-anonymous=1
load-module module-null-sink sink_name=spk sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed
load-module module-remap-source master=micfeed.monitor source_name=mic source_properties=device.description=Microphone
set-default-sink spk
set-default-source mic
EOF
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no -F "$folder/default.pa" >/dev/null 2>&1 &
  pids+=("$!")
  local _
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { echo "the private sound server did not start" >&2; return 1; }
  sleep 2
}

# Flags that keep an engine with audio on from reaching out: speech-to-text through an
# OpenAI-compatible address where nothing listens, speaker models and the model hub at
# addresses that do not answer.
nowhere=http://127.0.0.1:9
audio_on=(--audio-engine openai-compatible --openai-compatible-endpoint "$nowhere"
  --segmentation-model-url "$nowhere/seg.tar.bz2" --embedding-model-url "$nowhere/emb.onnx"
  --model-hub-endpoint "$nowhere")
