// Start-up steps that belong to other subsystems. Each module assigns its
// function here when it is imported; init skips whatever is still missing.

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
  align: () => unknown;
  safeAlign: (quiet: boolean) => unknown;
  buildScenes: () => void;
  assignScenes: () => void;
  renderShotList: () => void;
  stopPreview: () => void;
  updateScrub: () => void;
  seekPreview: (t: number) => void;
  renderCaptionList: () => void;
}

export const hooks: Partial<Hooks> = {};

export function registerHooks(part: Partial<Hooks>): void {
  Object.assign(hooks, part);
}
