// Functions that belong to other subsystems: start-up steps and what the
// classic page's controls call. Each module assigns its functions here when
// it is imported; callers skip whatever is still missing.
import type { PoolItem } from './state';

export interface NicheOption {
  id: string;
  label: string;
}

export interface Hooks {
  initTemplates: () => void;
  initImgStyles: () => void;
  nicheOptions: () => readonly NicheOption[];
  applyNiche: (id: string, quiet: boolean) => void;
  initAiKeys: () => void;
  initColour: () => void;
  initVolumes: () => void;
  drawThumbnail: () => unknown;
  applyFrameSize: () => void;
  drawWave: () => void;
  updatePoolStatus: () => void;
  redrawPreview: () => void;
  ensureFonts: () => Promise<unknown>;
  detectMode: () => Promise<unknown>;
  edInit: () => void;

  loadAudio: (file: File) => Promise<unknown> | void;
  analyze: () => void;
  transcribeAndAlign: (stageCb?: (text: string) => void) => Promise<unknown>;
  safeAlign: (quiet: boolean) => unknown;
  buildScenes: () => void;
  assignScenes: () => void;
  renderShotList: () => void;
  exportSrt: () => void;
  exportJson: () => void;
  loadPresenter: (file: File) => Promise<unknown> | void;
  imgStyleChanged: () => void;
  wantsMotion: (item: PoolItem) => boolean;
  queueDepth: (item: PoolItem) => void;
  renderPoolGrid: () => void;
  syncTemplateControls: () => void;
  stopPreview: () => void;
  openGallery: (kind: string) => void;
  edOpen: () => void;
}

export const hooks: Partial<Hooks> = {};

export function registerHooks(part: Partial<Hooks>): void {
  Object.assign(hooks, part);
}
