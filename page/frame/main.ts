import { startCalmCheck } from './calm';
import { installErrorCapture } from './errors';
import { init } from './init';
import '../voice';
import '../scenes';

installErrorCapture(window);
startCalmCheck();

init();
