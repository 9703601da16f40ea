// Record shapes shared across the page. Owners add their own fields by
// module augmentation (`declare module '../frame/state' { interface Scene {…} }`).

export interface SpeechRun {
  s: number;
  e: number;
}

export interface Word {
  w: string;
  d: string;
  s: number;
  e: number;
}

export interface Caption {
  text: string;
  words: Word[];
  start: number;
  end: number;
  showEnd: number;
}

export interface TranscriptSegment {
  start: number;
  end: number;
  text: string;
}

export interface Scene {
  i: number;
  start: number;
  end: number;
  text: string;
  term: string;
  itemId: number | null;
  locked: boolean;
}

export interface PoolItem {
  id: number;
}

export interface Presenter {
  img: CanvasImageSource | null;
  url: string | null;
  name: string;
  cache: CanvasImageSource | null;
  cacheKey: string;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type PageMode = 'unknown' | 'file' | 'server' | 'http';

export interface PageState {
  serverOK: boolean;
  serverKind: string;
  mode: PageMode;
  audioFile: File | null;
  audioURL: string | null;
  duration: number;
  env: Float32Array | null;
  frameSec: number;
  runs: SpeechRun[];
  captions: Caption[];
  scenes: Scene[];
  pool: PoolItem[];
  nextId: number;
  usedPexelsIds: Set<number>;
  searchCache: Map<string, unknown>;
  presenter: Presenter;
  playing: boolean;
  previewTimer: ReturnType<typeof setInterval> | null;
  scrubT: number;
  rendering: boolean;
  busy: boolean;
  actx: AudioContext | null;
  srcNode: MediaElementAudioSourceNode | null;
  mediaDest: MediaStreamAudioDestinationNode | null;
  layoutCache: Map<string, unknown>;
  vignette: CanvasImageSource | null;
  vignetteKey: string;
  lastVideoURL: string | null;
  lastVideoName: string;
  wakeLock: WakeLockSentinel | null;
  colorOverride: { fill: boolean; active: boolean };

  serverKeys?: string[];
  authBase?: string;
  exporting?: boolean;
  voiceGain?: GainNode | null;
  limiter?: DynamicsCompressorNode | null;
  monGain?: GainNode | null;
  pcm?: Float32Array | null;
  pcmRate?: number;
  _pcmPeak?: number;
  _pcmPeakFor?: Float32Array | null;
  transcript?: TranscriptSegment[] | null;
  transcriptKey?: string;
  brief?: string;
  briefKey?: string;
  briefP?: Promise<string> | null;
  capBox?: Box | null;
  depthQueue?: unknown[];
  depthBusy?: boolean;
  depthOff?: boolean;
  depthErr?: string;
  depthDevice?: string;
  pxErr?: string;
  fogTex?: CanvasImageSource | null;
  frameFilter?: string;
  weave?: unknown;
  fxBufs?: unknown;
  noiseTiles?: unknown;
  scanTile?: unknown;
  fxExtra?: string;
  ed?: unknown;
  galleryBase?: CanvasImageSource | null;
  thumbBg?: CanvasImageSource | null;
}

export function createState(): PageState {
  return {
    serverOK: false,
    serverKind: '',
    mode: 'unknown',
    audioFile: null,
    audioURL: null,
    duration: 0,
    env: null,
    frameSec: 0.02,
    runs: [],
    captions: [],
    scenes: [],
    pool: [],
    nextId: 1,
    usedPexelsIds: new Set(),
    searchCache: new Map(),
    presenter: { img: null, url: null, name: '', cache: null, cacheKey: '' },
    playing: false,
    previewTimer: null,
    scrubT: 0,
    rendering: false,
    busy: false,
    actx: null,
    srcNode: null,
    mediaDest: null,
    layoutCache: new Map(),
    vignette: null,
    vignetteKey: '',
    lastVideoURL: null,
    lastVideoName: '',
    wakeLock: null,
    colorOverride: { fill: false, active: false },
  };
}

export const S: PageState = createState();
